#include "proxy/ContextBuilding.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/Console.h"
#include "base/ErrorBox.h"
#include "base/Log.h"
#include "base/NoDestructor.h"
#include "base/Util.h"
#include "game/Api.h"
#include "game/Requests.h"
#include "store/PageLoadLog.h"
#include "script/Runners.h"

namespace grumvale {

namespace {

// The sessions whose first API status load has been started. Two context builds that both find no
// finished load must not both load into the session's one slot: the second would wait for ever to
// put its outcome into a full box. Weak pointers keep a finished session's entry distinct from any
// later session at the same address.
class FirstStatusLoads {
public:
    // True for exactly one caller per session, and only while no load has ever finished.
    bool claim(const SessionData& session) {
        std::lock_guard lock(mutex_);
        if (session->apistatus_last.get()) return false;
        std::weak_ptr<SessionDataType> key = session;
        if (claimed_.count(key)) return false;
        std::erase_if(claimed_, [](const auto& entry) { return entry.expired(); });
        claimed_.insert(std::move(key));
        return true;
    }

private:
    std::mutex mutex_;
    std::set<std::weak_ptr<SessionDataType>, std::owner_less<>> claimed_;
};

FirstStatusLoads& first_status_loads() {
    static NoDestructor<FirstStatusLoads> loads;
    return *loads;
}

// The outcome of a page whose processing raised: a stand-alone failure page.
PageResult processing_exception_page(const Uri& uri, const std::string& failure) {
    console_line("Exception while processing page[" + log_display(uri) + "]: " + failure);
    return PageResult{true, PageTriple{red_error_box("process-page.lua exception: " + failure,
                                                     "{ Grumvale page processing. }"),
                                       mkuri("/error"), {}}};
}

// Fills the result box with the exception page when the processing thread leaves without having
// filled it (an exception that is no std::exception), so no waiter hangs.
class ResultBoxGuard {
public:
    ResultBoxGuard(std::shared_ptr<OneSlot<PageResult>> box, Uri uri) : box_(std::move(box)), uri_(std::move(uri)) {}
    ~ResultBoxGuard() {
        if (done_) return;
        try {
            box_->fill(processing_exception_page(uri_, "unknown failure"));
        } catch (const std::exception&) {
        }
    }
    ResultBoxGuard(const ResultBoxGuard&) = delete;
    ResultBoxGuard& operator=(const ResultBoxGuard&) = delete;
    void fill(PageResult result) {
        box_->fill(std::move(result));
        done_ = true;
    }

private:
    std::shared_ptr<OneSlot<PageResult>> box_;
    Uri uri_;
    bool done_ = false;
};

// What the page-load row needs besides the context.
struct PageLoadRecord {
    std::function<Json()> status_before;
    TimePoint loadtime;
    std::optional<StateSets> state_before;
    Uri uri;
    MaybeParams form;
    std::function<StatusSlot()> slot_after;
};

// Filled once a page's row is in its database, or once it is known that no row will come.
using RowSettled = std::shared_ptr<OneSlot<bool>>;

void settle(const RowSettled& settled) {
    try {
        settled->fill(true);
    } catch (const std::exception&) {
        // Settled meanwhile by the other side: nothing more to wait for either way.
    }
}

// Settles the row on every way out of the logging thread that did not hand that over to the worker.
class SettleOnExit {
public:
    explicit SettleOnExit(RowSettled settled) : settled_(std::move(settled)) {}
    ~SettleOnExit() {
        if (!handed_over_) settle(settled_);
    }
    SettleOnExit(const SettleOnExit&) = delete;
    SettleOnExit& operator=(const SettleOnExit&) = delete;
    void handed_over() { handed_over_ = true; }

private:
    RowSettled settled_;
    bool handed_over_ = false;
};

// The "proxy:logresult" thread: waits for the status before and the reload behind the page, then
// queues the row. A failure loses this row only. `settled` is filled once the row is written (the
// worker runs its queue in order, so a mark queued behind the row runs after it) or will not be.
void start_page_load_logging(const RefType& ref, PageLoadRecord record, PageTriple raw,
                             std::optional<StateSets> state_after, const RowSettled& settled) {
    auto log_it = [ref, record = std::move(record), raw = std::move(raw), state_after = std::move(state_after),
                   settled]() mutable {
        SettleOnExit on_exit(settled);
        try {
            Json before = record.status_before();
            StatusOutcome after = record.slot_after()->read();
            log_page_result(ref, StatusOutcome(std::move(before)), record.loadtime, std::move(record.state_before),
                            record.uri, record.form, raw.uri, raw.body, std::move(after), std::move(state_after));
            // Queued right behind the row and to the same file (both chosen by the session's status).
            ref_with_logdb(ref, [settled](sqlite3*) { settle(settled); });
            on_exit.handed_over();
        } catch (const GrumvaleException& e) {
            console_line(std::string("processpage logging error: ") + e.what());
        }
    };
    try {
        fork_labelled("proxy:logresult", std::move(log_it));
    } catch (const std::exception& e) {
        // No thread: the row is lost, the page is not.
        console_line(std::string("processpage logging error: ") + e.what());
        settle(settled);
    }
}

// Steps of the "proxy:process" thread: fetch, run the process-page script, start the logging.
PageResult fetch_and_process(const RefType& ref, PageLoadRecord record, const std::function<PageTriple()>& page_waiter) {
    const Uri& uri = record.uri;
    std::string shown = log_display(uri);
    PageTriple raw = trace_call(ref, "fetchpage: " + shown, page_waiter);
    lua::ScriptText processed = trace_call(ref, "processing: " + shown, [&] {
        return lua::run_process_page_script(ref, uri, raw.uri, raw.body,
                                            joined_params({uri_params(uri), uri_params(raw.uri), record.form}));
    });
    std::optional<StateSets> state_after = read_session_state(ref);
    PageResult result;
    if (auto* failure = std::get_if<lua::ScriptFailure>(&processed)) {
        console_line("Error processing page[" + shown + "]: " + failure->message + "\n" + failure->traceback);
        result = PageResult{true, PageTriple{red_error_box("process-page.lua error: " + failure->message + "\n" +
                                                               failure->traceback,
                                                           raw.body),
                                             raw.uri, raw.headers}};
    } else {
        result = PageResult{false, PageTriple{std::get<std::string>(std::move(processed)), raw.uri, raw.headers}};
    }
    // The page is given (to the browser or a script) only once its row is written: a page answered
    // and then lost from the log to a crash would leave a hole in the ascension log.
    auto settled = std::make_shared<OneSlot<bool>>();
    start_page_load_logging(ref, std::move(record), std::move(raw), std::move(state_after), settled);
    settled->read();
    return result;
}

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

std::function<Json()> statusfunc(const RefType& ref) {
    StatusSlot slot = ref_sessiondata(ref)->apistatus_mv.get();
    return [slot]() -> Json {
        StatusOutcome outcome = slot->read();
        if (!outcome.ok()) {
            console_line("statusfunc exception: " + display_exception(outcome.error()));
            std::rethrow_exception(outcome.error());
        }
        return *outcome.value();
    };
}

std::function<PageResult()> processpage(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    auto box = std::make_shared<OneSlot<PageResult>>();
    auto waiter = [box] { return box->read(); };
    PageLoadRecord record;
    PageWaiters waiters;
    try {
        record.status_before = ref_statusfunc(ref);
        record.loadtime = Clock::now();
        record.state_before = read_session_state(ref);
        record.uri = uri;
        record.form = form;
        log_downloaded(ref, uri, form);
        waiters = ref_fetchpage(ref)(ref, uri, form, true);
        record.slot_after = waiters.slot;
    } catch (const std::exception& e) {
        // Nothing was queued (or the queue itself failed): the page is a failure page all the same.
        box->fill(processing_exception_page(uri, e.what()));
        return waiter;
    }
    try {
        fork_labelled("proxy:process", [ref, record = std::move(record), page = std::move(waiters.page), box]() mutable {
            ResultBoxGuard guard(box, record.uri);
            Uri uri = record.uri;
            PageResult result;
            try {
                result = fetch_and_process(ref, std::move(record), page);
            } catch (const std::exception& e) {
                result = processing_exception_page(uri, e.what());
            }
            guard.fill(std::move(result));
        });
    } catch (const std::exception& e) {
        // The request is queued but no thread takes its page: answer with the failure. The status
        // slot behind the page is filled by the request's own worker all the same.
        box->fill(processing_exception_page(uri, e.what()));
    }
    return waiter;
}

std::function<PageResult()> raw_page(const RefType& ref, const Uri& uri, const MaybeParams& form) {
    PageWaiters waiters = ref_fetchpage(ref)(ref, uri, form, false);
    return [page = std::move(waiters.page)] { return PageResult{false, page()}; };
}

ProcessingRefStuff page_processing() {
    ProcessingRefStuff processing;
    processing.processpage_fn = &processpage;
    processing.fetchpage_fn = &getpage;
    processing.statusfunc_fn = &statusfunc;
    return processing;
}

ProcessingRefStuff chat_processing() {
    ProcessingRefStuff processing = page_processing();
    processing.processpage_fn = &raw_page;
    return processing;
}

RefType make_ref(const RefType& ref) {
    RefType built = ref;
    built.processingstuff = page_processing();
    bool loaded = false;
    try {
        const SessionData& session = ref_sessiondata(built);
        if (first_status_loads().claim(session)) load_api_status(built, session->apistatus_mv.get());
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
