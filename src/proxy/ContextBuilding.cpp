#include "proxy/ContextBuilding.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Console.h"
#include "base/InFlightCount.h"
#include "base/ErrorBox.h"
#include "base/Log.h"
#include "base/NoDestructor.h"
#include "base/Util.h"
#include "base/WorkerPool.h"
#include "base/Session.h"
#include "game/Api.h"
#include "game/Requests.h"
#include "store/PageLoadLog.h"
#include "script/Runners.h"

namespace grumvale {

namespace {

// The outcome of a page whose processing raised: a stand-alone failure page.
PageResult processing_exception_page(const Uri& uri, const std::string& failure) {
    console_line("Exception while processing page[" + log_display(uri) + "]: " + failure);
    return PageResult{true, PageTriple{red_error_box("process-page.lua exception: " + failure,
                                                     "{ Grumvale page processing. }"),
                                       mkuri("/error"), {}}};
}

// What the page-load row of one page is made of.
struct PageLoadRow {
    RefType ref;
    StatusSlot status_before;  // the slot of the status before the page
    TimePoint loadtime;
    std::optional<StateSets> state_before;
    Uri uri;
    MaybeParams form;
    Uri retrieved;
    std::string pagetext;      // the page as the game sent it
    StatusSlot status_after;   // the slot of the status reload behind the page
    std::optional<StateSets> state_after;
    Turn order;                // the row's place among the session's rows
};

// The rows started and not written yet: a clean shutdown waits for them.
InFlightCount& pending_rows() {
    static NoDestructor<InFlightCount> rows;
    return *rows;
}

// Writes the page's row once the status before the page and the reload behind it are in. Whatever
// fails here loses this row only, with its console line; the page was answered without waiting.
void write_page_load_row(PageLoadRow row) {
    struct Finished {
        ~Finished() { pending_rows().end(); }
    } finished;
    try {
        Json before = read_status(row.status_before);
        StatusOutcome after = row.status_after->read();
        if (row.order.held()) row.order.wait();
        log_page_result(row.ref, LogItem{.time = row.loadtime,
                                         .statusbefore = StatusOutcome(std::move(before)),
                                         .statusafter = std::move(after),
                                         .statebefore = std::move(row.state_before),
                                         .stateafter = std::move(row.state_after),
                                         .requestedurl = row.uri,
                                         .parameters = row.form,
                                         .retrievedurl = std::move(row.retrieved),
                                         .pagetext = std::move(row.pagetext)});
    } catch (...) {
        console_line("processpage logging error: " + display_exception(std::current_exception()));
    }
}

// The row is written on a thread of its own ("proxy:logresult"), since it waits for the status
// reload behind the page, which the answer does not wait for.
void start_page_load_row(PageLoadRow row) {
    pending_rows().begin();
    auto held = std::make_shared<PageLoadRow>(std::move(row));
    try {
        fork_labelled("proxy:logresult", [held] { write_page_load_row(std::move(*held)); });
    } catch (const std::exception&) {
        // No thread for it: the row is written here and the answer waits for the status behind the
        // page, rather than leave a hole in the ascension log.
        write_page_load_row(std::move(*held));
    }
}

// processpage, queued: what it notes before the page's request goes on the session's channel, and the
// request itself; finishing it fetches the page, runs the process-page script and starts the row.
class QueuedProcessing final : public Queued<PageResult> {
public:
    QueuedProcessing(const RefType& ref, const Uri& uri, const MaybeParams& form) : ref_(ref), uri_(uri), form_(form) {
        try {
            status_before_ = ref_statusfunc(ref);
            loadtime_ = Clock::now();
            state_before_ = read_session_state(ref);
            log_downloaded(ref, uri, form);
            fetch_ = ref_queue_fetch(ref, uri, form, true);
            row_order_ = ref_sessiondata(ref)->row_order.take();
        } catch (const std::exception&) {
            // Nothing was queued: the page is a failure page all the same.
            failure_ = std::current_exception();
        }
    }

    PageResult finish() override {
        const std::string shown = log_display(uri_);
        try {
            if (failure_) std::rethrow_exception(failure_);
            FetchedPage fetched = trace_call(ref_, "fetchpage: " + shown, [&] { return fetch_->finish(); });
            PageTriple& raw = fetched.page;
            lua::ScriptText processed = trace_call(ref_, "processing: " + shown, [&] {
                return lua::run_process_page_script(ref_, uri_, raw.uri, raw.body,
                                                    joined_params({uri_params(uri_), uri_params(raw.uri), form_}));
            });
            std::optional<StateSets> state_after = read_session_state(ref_);
            PageResult result;
            if (auto* failure = std::get_if<lua::ScriptFailure>(&processed)) {
                console_line("Error processing page[" + shown + "]: " + failure->message + "\n" + failure->traceback);
                result = PageResult{true, PageTriple{red_error_box("process-page.lua error: " + failure->message +
                                                                       "\n" + failure->traceback,
                                                                   raw.body),
                                                     raw.uri, raw.headers}};
            } else {
                result = PageResult{false, PageTriple{std::get<std::string>(std::move(processed)), raw.uri, raw.headers}};
            }
            start_page_load_row(PageLoadRow{ref_, std::move(status_before_), loadtime_, std::move(state_before_), uri_,
                                            form_, std::move(raw.uri), std::move(raw.body), std::move(fetched.slot),
                                            std::move(state_after), std::move(row_order_)});
            return result;
        } catch (const std::exception& e) {
            return processing_exception_page(uri_, e.what());
        }
    }

private:
    const RefType ref_;
    const Uri uri_;
    const MaybeParams form_;
    StatusSlot status_before_;
    TimePoint loadtime_;
    std::optional<StateSets> state_before_;
    QueuedFetch fetch_;
    Turn row_order_;  // dropped unused by a page that writes no row
    std::exception_ptr failure_;
};

// raw_page, queued: the fetch alone.
class QueuedRawPage final : public Queued<PageResult> {
public:
    explicit QueuedRawPage(QueuedFetch fetch) : fetch_(std::move(fetch)) {}
    PageResult finish() override { return PageResult{false, fetch_->finish().page}; }

private:
    QueuedFetch fetch_;
};

// The page functions of a page request: processpage, getpage, statusfunc.
class GamePages : public PageSource {
public:
    QueuedPage queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form) const override {
        return queue_processpage(ref, uri, form);
    }
    QueuedFetch queue_fetch(const RefType& ref, const Uri& uri, const MaybeParams& form, bool reload) const override {
        return queue_getpage(ref, uri, form, reload);
    }
    StatusSlot status_slot(const RefType& ref) const override { return statusfunc(ref); }
};

// The same with raw_page, for a chat request.
class ChatPages final : public GamePages {
public:
    QueuedPage queue_page(const RefType& ref, const Uri& uri, const MaybeParams& form) const override {
        return std::make_unique<QueuedRawPage>(queue_getpage(ref, uri, form, false));
    }
};

}  // namespace

Params joined_params(std::initializer_list<std::optional<Params>> parts) {
    Params joined;
    for (const auto& part : parts) {
        if (part) joined.insert(joined.end(), part->begin(), part->end());
    }
    return joined;
}

std::optional<StateSets> read_session_state(const RefType& ref) {
    if (!ref.state_ok) return std::nullopt;
    std::shared_ptr<const LoadedState> loaded = loaded_state_ref(ref).loaded_state();
    if (!loaded) throw InternalError("No state loaded although the state is valid");
    return loaded->sets;
}

StatusSlot statusfunc(const RefType& ref) { return ref_sessiondata(ref)->apistatus_mv.get(); }

bool wait_for_page_load_rows(std::chrono::milliseconds bound) { return pending_rows().wait_for_none(bound); }

QueuedPage queue_processpage(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    return std::make_unique<QueuedProcessing>(ref, uri, form);
}

PageResult processpage(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    return queue_processpage(ref, uri, form)->finish();
}

PageResult raw_page(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    return PageResult{false, getpage(ref, uri, form, false).page};
}

ProcessingRefStuff page_processing() {
    static const NoDestructor<std::shared_ptr<const PageSource>> pages(std::make_shared<GamePages>());
    return ProcessingRefStuff{*pages};
}

ProcessingRefStuff chat_processing() {
    static const NoDestructor<std::shared_ptr<const PageSource>> pages(std::make_shared<ChatPages>());
    return ProcessingRefStuff{*pages};
}

RefType make_ref(const RefType& ref) {
    RefType built = ref;
    built.processingstuff = page_processing();
    bool loaded = false;
    try {
        const SessionData& session = ref_sessiondata(built);
        // The session's first status load runs here, once; later builds wait for the current slot.
        if (session->claim_first_status_load()) load_api_status(built, session->apistatus_mv.get());
        get_api_status(built);
        loadState(built);
        loaded = true;
    } catch (const std::exception& e) {
        console_line(std::string("loadstate exception: ") + e.what());
    }
    built.state_ok = loaded;
    return built;
}

}  // namespace grumvale
