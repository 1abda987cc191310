/*
 * Parses written data files into typed values, hands them to Lua as tables, and runs a script in a
 * Lua state of its own. FormReader consumes a text from the front; the parsing functions nest its
 * list and pair calls to mirror the form, and accept a value only if the whole text is used up.
 * The functions for scripts read their file afresh on each call, build the result on the Lua stack
 * and return 1, the number of results.
 */
#include "script/DataFiles.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/Console.h"
#include "base/Fd.h"
#include "base/Show.h"
#include "base/Util.h"
#include "script/Guard.h"
#include "script/LuaInstance.h"
#include "script/ScriptFunctions.h"

namespace grumvale::lua {

using namespace scripting;

namespace {

// Reads the written forms: texts in double quotes, decimal integers, lists and pairs, blanks between.
class FormReader {
public:
    explicit FormReader(std::string_view text) : rest_(text) {}

    // True when only nothing or one line feed is left.
    bool at_end() const { return rest_.empty() || rest_ == "\n"; }

    std::optional<std::string> text() {
        auto read = read_show_string(rest_);
        if (!read) return std::nullopt;
        rest_ = read->second;
        return std::move(read->first);
    }

    // Takes an optional minus, then digits: "-12," gives -12 and leaves the comma, while "-" alone
    // or "+5" gives nothing.
    std::optional<std::int64_t> integer() {
        skip_blanks();
        std::size_t length = 0;
        if (length < rest_.size() && rest_[length] == '-') ++length;
        const std::size_t digits = length;
        while (length < rest_.size() && rest_[length] >= '0' && rest_[length] <= '9') ++length;
        if (length == digits) return std::nullopt;
        auto value = read_maybe_integer(rest_.substr(0, length));
        if (value) rest_.remove_prefix(length);
        return value;
    }

    // The element callback returns an optional, whose value type becomes the item type. One failed
    // element fails the list, and nothing rewinds, so the caller has to give up too.
    template <typename F>
    auto list(F element) -> std::optional<std::vector<typename std::invoke_result_t<F>::value_type>> {
        std::vector<typename std::invoke_result_t<F>::value_type> items;
        if (!eat('[')) return std::nullopt;
        // The empty list is settled here because the loop demands an element first and after each
        // comma: for integers "[]" is accepted, "[1,]" is not.
        if (eat(']')) return items;
        do {
            auto item = element();
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
        } while (eat(','));
        if (!eat(']')) return std::nullopt;
        return items;
    }

    template <typename F, typename G>
    auto pair(F first, G second)
        -> std::optional<std::pair<typename std::invoke_result_t<F>::value_type, typename std::invoke_result_t<G>::value_type>> {
        if (!eat('(')) return std::nullopt;
        // Both callbacks read from the same reader, so they run as separate statements; as
        // arguments of one call their order would be unspecified.
        auto a = first();
        if (!a || !eat(',')) return std::nullopt;
        auto b = second();
        if (!b || !eat(')')) return std::nullopt;
        return std::make_pair(std::move(*a), std::move(*b));
    }

private:
    void skip_blanks() {
        while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t' || rest_.front() == '\n' ||
                                  rest_.front() == '\r'))
            rest_.remove_prefix(1);
    }
    // A mismatch consumes only blanks, so a caller can test for one character and then another, as
    // list does with the comma and the closing bracket.
    bool eat(char c) {
        skip_blanks();
        if (rest_.empty() || rest_.front() != c) return false;
        rest_.remove_prefix(1);
        return true;
    }

    // The unread tail, a view into the caller's text, which must outlive the reader.
    std::string_view rest_;
};

// The end is checked after the value is read, so a valid value followed by more, such as "[1] 2",
// is refused as a whole.
template <typename T, typename F>
std::optional<T> read_whole(std::string_view text, F read) {
    FormReader reader(text);
    auto value = read(reader);
    if (!value || !reader.at_end()) return std::nullopt;
    return value;
}

// The value of the file in its form, or the console lines and InternalError of an unreadable file.
template <typename T, typename F>
T read_data_file(const std::string& path, F read) {
    const std::string text = read_whole_file(path);
    if (auto value = read(text)) return std::move(*value);
    console_line("=== ERROR ===");
    console_line("Error reading data file: " + path);
    console_line(text);
    console_line("=== ERROR ===");
    throw InternalError("Failed to read data file: " + path);
}

// With repeated keys the first pair wins. The pointer leads into the entry and must not outlive
// it; null means the key is absent.
const std::string* first_named(const ChoiceSpoilerEntry& entry, const std::string& name) {
    for (const auto& [key, value] : entry)
        if (key == name) return &value;
    return nullptr;
}

}  // namespace

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) raise_errno(path);
    std::ostringstream text;
    // An empty file gives an empty string: inserting no characters sets the fail bit on the output
    // stream, not on the input checked below.
    text << in.rdbuf();
    if (in.bad() || (!in.eof() && in.fail())) raise_errno(errno ? errno : EIO, path);
    return text.str();
}

std::optional<std::vector<std::string>> read_text_list(std::string_view text) {
    return read_whole<std::vector<std::string>>(text, [](FormReader& r) { return r.list([&] { return r.text(); }); });
}

std::optional<std::vector<ChoiceSpoilerEntry>> read_choice_spoilers(std::string_view text) {
    return read_whole<std::vector<ChoiceSpoilerEntry>>(text, [](FormReader& r) {
        return r.list([&] { return r.list([&] { return r.pair([&] { return r.text(); }, [&] { return r.text(); }); }); });
    });
}

std::optional<std::vector<PulverizeGroup>> read_pulverize_groups(std::string_view text) {
    return read_whole<std::vector<PulverizeGroup>>(text, [](FormReader& r) {
        return r.list(
            [&] { return r.pair([&] { return r.text(); }, [&] { return r.list([&] { return r.integer(); }); }); });
    });
}

int get_recipes(const RefType&, lua_State* L) {
    pushbytestring(L, read_whole_file(kRecipesFile));
    return 1;
}

int get_fallback_choicespoilers(const RefType&, lua_State* L) {
    const auto entries = read_data_file<std::vector<ChoiceSpoilerEntry>>(kChoiceSpoilersFile, read_choice_spoilers);
    newtable(L);
    // An absolute index, since a relative one would shift as ids and lists are pushed above the
    // table.
    const int result = gettop(L);
    for (const ChoiceSpoilerEntry& entry : entries) {
        const std::string* number = first_named(entry, "choice number");
        const std::string* spoilers = first_named(entry, "spoilers");
        // Both values are texts, and the spoilers text is itself a written list, hence the second
        // parse. Number "5" with spoilers ["a","b"] becomes result[5] = {"a", "b"}.
        std::optional<std::int64_t> id = number ? read_maybe_integer(*number) : std::nullopt;
        std::optional<std::vector<std::string>> texts = spoilers ? read_text_list(*spoilers) : std::nullopt;
        if (!id || !texts) throw InternalError("Invalid choice spoiler, id: " + show_pairs(entry));
        StackValue<std::int64_t>::push_value(L, *id);
        createtable(L, static_cast<int>(texts->size()), 0);
        int index = 0;
        for (const std::string& text : *texts) {
            pushbytestring(L, text);
            rawseti(L, -2, ++index);
        }
        // Pops the list and the id below it; when an id occurs twice, the later entry replaces the
        // earlier.
        rawset(L, result);
    }
    return 1;
}

int get_pulverize_groups(const RefType&, lua_State* L) {
    const auto groups = read_data_file<std::vector<PulverizeGroup>>(kPulverizeGroupsFile, read_pulverize_groups);
    createtable(L, static_cast<int>(groups.size()), 0);
    const int result = gettop(L);
    int number = 0;
    for (const auto& [label, items] : groups) {
        createtable(L, 0, 2);
        pushstring(L, "label");
        pushbytestring(L, label);
        rawset(L, -3);
        pushstring(L, "items");
        // Items become keys with the value true, so scripts test membership by lookup and repeats
        // collapse: [5,7,5] gives {[5] = true, [7] = true}.
        createtable(L, 0, static_cast<int>(items.size()));
        for (std::int64_t item : items) {
            StackValue<std::int64_t>::push_value(L, item);
            pushboolean(L, true);
            rawset(L, -3);
        }
        rawset(L, -3);
        rawseti(L, result, ++number);
    }
    return 1;
}

void update_datafiles_with_script(const std::string& script) {
    LuaInstance instance;
    lua_State* L = instance.state();
    // The only host functions of this state; they need no request context.
    const RefType none;
    using Function = int (*)(const RefType&, lua_State*);
    const std::pair<const char*, Function> functions[] = {
        {"json_to_table", json_to_table}, {"table_to_json", table_to_json}, {"simplexmldata_to_table", simplexmldata_to_table}};
    for (const auto& [name, function] : functions) {
        // This pushes the guarded function and setglobal pops it, so the loop leaves nothing on
        // the stack beneath the handler loaded next.
        guard_host_call(L, [none, function = function](lua_State* S) { return function(none, S); }, name);
        setglobal(L, name);
    }
    // The chunk's one result stays at index 1, which the pcall below names as its message handler,
    // so this has to come before the script is loaded.
    loadstring(L, kHandlerChunk);
    call(L, 0, 1);

    if (loadstring(L, script) != status_ok) {
        const std::string message = error_text(L, -1);
        console_line("luadatafileload error!");
        console_line("luadatafileload error, top = " + std::to_string(gettop(L)));
        console_line("luadatafileload error: " + message);
        throw InternalError(message);
    }
    // Cleared before the run, so that a traceback read back after a failure was set during this
    // run.
    raw_set_global_nil(L, "grumvale_debug_traceback");
    if (pcall(L, 0, multret, 1) == status_ok) return;

    const std::string message = error_text(L, -1);
    console_line("luadatafile error!");
    console_line("luadatafile error, top = " + std::to_string(gettop(L)));
    console_line("luadatafile error: " + message);
    raw_get_global(L, "grumvale_debug_traceback");
    console_line("traceback: " + (type_at(L, -1) == LuaValueType::TSTRING ? tobytestring(L, -1) : std::string()));
    throw InternalError(message);
}

void run_datafile_script() {
    std::string script;
    try {
        script = read_whole_file(kDatafileScript);
    } catch (const std::system_error& e) {
        // Gives an unreadable script the same exception type as one that fails to compile or run.
        throw InternalError(std::string("Cannot read script file ") + kDatafileScript + ": " + e.code().message());
    }
    update_datafiles_with_script(script);
}

}  // namespace grumvale::lua
