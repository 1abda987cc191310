#include "proxy/ContextBuilding.h"

#include <memory>
#include <optional>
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

// What the page-load row needs besides the context.
struct PageLoadRecord {
    std::function<Json()> status_before;
    TimePoint loadtime;
    std::optional<StateSets> state_before;
    Uri uri;
    MaybeParams form;
    std::function<StatusSlot()> slot_after;
};

// What the processing leaves for the page-load row: the raw page and the state after the script.
struct PageLoadRest {
    PageTriple raw;
    std::optional<StateSets> state_after;
};

// The page-load row: waits for the status before and the reload behind the page, queues the row and
// waits until the database has run it (its queue runs in order, so a mark queued behind the row, to
// the same file, runs after it). The page is answered only then: a page answered and then lost from
// the log to a crash would leave a hole in the ascension log. In a page request's turn that wait is
// left to the request's answer (after the turn). A failure loses this row only.
void log_page_load(const RefType& ref, PageLoadRecord& record, PageLoadRest rest) {
    try {
        Json before = record.status_before();
        StatusSlot after = record.slot_after();
        auto written = std::make_shared<OneSlot<bool>>();
        // The status behind the page is waited for here: the database's queue is never held by a wait
        // for the game server.
        after->read();
        log_page_result(ref, StatusOutcome(std::move(before)), record.loadtime, std::move(record.state_before),
                        record.uri, record.form, std::move(rest.raw.uri), std::move(rest.raw.body), std::move(after),
                        std::move(rest.state_after));
        ref_with_logdb(ref, [written](SqliteDb&) { written->fill(true); });
        wait_now_or_after_turn([written] { written->read(); });
    } catch (const GrumvaleException& e) {
        console_line(std::string("processpage logging error: ") + e.what());
    }
}

// Fetch, process-page script and state after of one page.
PageResult fetch_and_process(const RefType& ref, const PageLoadRecord& record,
                             const std::function<PageTriple()>& page_waiter, std::optional<PageLoadRest>& rest) {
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
    rest = PageLoadRest{std::move(raw), std::move(state_after)};
    return result;
}

// The processing of one page (fetch, process-page script) runs exactly once: on the "proxy:process"
// thread, or on the thread of the first waiter when that one comes first. A caller that waits at
// once (a script's page request) so gets its page without a hand-off between threads. Whoever runs
// it also writes the page-load row before the page is given.
class PageProcessing {
public:
    PageProcessing(RefType ref, PageLoadRecord record, std::function<PageTriple()> page)
        : ref_(std::move(ref)), record_(std::move(record)), page_(std::move(page)) {}

    // True for the one caller that is to run the processing.
    bool claim() {
        std::lock_guard lock(mutex_);
        return !std::exchange(claimed_, true);
    }

    // Runs the processing (after a successful claim), writes the page's row and then fills the
    // result box, on every path.
    void process() {
        bool filled = false;
        try {
            std::optional<PageLoadRest> rest;
            PageResult result;
            try {
                result = fetch_and_process(ref_, record_, page_, rest);
            } catch (const std::exception& e) {
                result = processing_exception_page(record_.uri, e.what());
            }
            if (rest) log_page_load(ref_, record_, std::move(*rest));
            box_.fill(std::move(result));
            filled = true;
        } catch (...) {
            // Not a std::exception: no waiter may hang on an empty box.
            if (!filled) fill_quietly(processing_exception_page(record_.uri, "unknown failure"));
            throw;
        }
    }

    // Fills the box with a failure page without processing (after a successful claim).
    void fail(const std::string& failure) { fill_quietly(processing_exception_page(record_.uri, failure)); }

    PageResult result() const { return box_.read(); }

private:
    void fill_quietly(PageResult result) {
        try {
            box_.fill(std::move(result));
        } catch (const std::exception&) {
        }
    }

    const RefType ref_;
    PageLoadRecord record_;
    const std::function<PageTriple()> page_;
    std::mutex mutex_;
    bool claimed_ = false;
    OneSlot<PageResult> box_;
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
    // A caller that waits at once runs the processing itself: a thread of its own would only be
    // woken to find it taken.
    const bool at_once = WaitsAtOnce::take();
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
        auto box = std::make_shared<OneSlot<PageResult>>(processing_exception_page(uri, e.what()));
        return [box] { return box->read(); };
    }
    auto processing = std::make_shared<PageProcessing>(ref, std::move(record), std::move(waiters.page));
    try {
        if (!at_once) {
            fork_labelled("proxy:process", [processing] {
                if (processing->claim()) processing->process();
            });
        }
    } catch (const std::exception& e) {
        // The request is queued but no thread takes its page: answer with the failure. The status
        // slot behind the page is filled by the request's own worker all the same.
        if (processing->claim()) processing->fail(e.what());
    }
    return [processing] {
        if (processing->claim()) processing->process();
        return processing->result();
    };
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
