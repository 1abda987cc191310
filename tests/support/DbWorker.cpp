#include "support/DbWorker.h"

#include <sqlite3.h>

#include <memory>

#include "base/Console.h"
#include "store/Database.h"

namespace grumvale::test {

std::vector<std::string> joined(const std::vector<DbRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) line += '|';
            line += row[i] ? *row[i] : "NULL";
        }
        out.push_back(line);
    }
    return out;
}

DbWorker::DbWorker(std::string path, std::string label) : path_(std::move(path)), label_(std::move(label)) {
    thread_ = std::thread([this, db = open_db_path(path_)] {
        while (true) {
            std::optional<DbAction> action = chan_.read();
            if (!action) break;
            try {
                if (*action) (*action)(db.get());
            } catch (const std::exception& e) {
                console_line("WARNING: " + label_ + " exception: " + e.what());
            }
        }
    });
}

DbWorker::~DbWorker() {
    chan_.write(std::nullopt);
    thread_.join();
}

void DbWorker::enqueue(DbAction action) { chan_.write(std::move(action)); }

// The boxes are shared with the worker: it may still be inside put when take has returned here.
void DbWorker::drain() {
    auto done = std::make_shared<OneSlot<bool>>();
    chan_.write([done](sqlite3*) { done->put(true); });
    done->take();
}

std::vector<DbRow> DbWorker::query(const std::string& sql, const std::vector<DbParam>& params) {
    using Rows = Outcome<std::vector<DbRow>>;
    auto box = std::make_shared<OneSlot<Rows>>();
    chan_.write([box, sql, params](sqlite3* db) { box->put(Rows::capture([&] { return db_query(db, sql, params); })); });
    return box->take().get();
}

std::function<void(const RefType&, DbAction)> DbWorker::with_db() {
    return [this](const RefType&, DbAction action) { enqueue(std::move(action)); };
}

std::function<void(const Json&, DbAction)> DbWorker::with_log_db() {
    return [this](const Json&, DbAction action) { enqueue(std::move(action)); };
}

std::function<void(DbAction)> DbWorker::enqueuer() {
    return [this](DbAction action) { enqueue(std::move(action)); };
}

}  // namespace grumvale::test
