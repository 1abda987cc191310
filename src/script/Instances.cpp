#include "script/Instances.h"

#include "base/Log.h"
#include "base/Session.h"
#include "script/RunProtocol.h"

namespace grumvale::lua {

namespace {

using Box = OneSlot<std::shared_ptr<LuaInstance>>;
using Key = std::pair<std::string, ScriptKind>;

// Gives a taken instance back to its box however the run ends, collected first when its garbage has
// reached the allowance: between its runs, in the thread that ran it.
class Holding {
public:
    Holding(std::shared_ptr<Box> box, std::shared_ptr<LuaInstance> instance)
        : box_(std::move(box)), instance_(std::move(instance)) {}
    ~Holding() {
        if (instance_) instance_->collect_if_due();
        box_->put(std::move(instance_));
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    LuaInstance& instance() { return *instance_; }
    bool held() const { return instance_ != nullptr; }

private:
    std::shared_ptr<Box> box_;
    std::shared_ptr<LuaInstance> instance_;
};

std::variant<ScriptFailure, std::unique_ptr<LuaInstance>> prepare(ScriptKind kind, const std::string& path,
                                                                 const RefType& ref) {
    return trace_call(ref, "setup lua instance: " + path + "|" + script_kind_name(kind),
                      [&] { return setup_lua(kind, path, ref); });
}

// Drops the entry of the key when it still is this box (a clear may have replaced the map already).
void forget_entry(SessionDataType& session, const Key& key, const std::shared_ptr<Box>& box) {
    session.lua_instances.modify([&](std::shared_ptr<const LuaInstanceMap> map) {
        auto it = map->find(key);
        if (it == map->end() || it->second != box) return map;
        auto changed = std::make_shared<LuaInstanceMap>(*map);
        changed->erase(key);
        return std::shared_ptr<const LuaInstanceMap>(std::move(changed));
    });
}

RunOutcome run_cached(ScriptKind kind, const std::string& path, const RefType& ref,
                      const std::function<RunOutcome(LuaInstance&)>& action) {
    SessionDataType& session = *ref_sessiondata(ref);
    const Key key{path, kind};
    for (;;) {
        // Find the box of the key, or put a new empty one in: the one miss that made it prepares.
        std::shared_ptr<Box> box;
        bool mine = false;
        session.lua_instances.modify([&](std::shared_ptr<const LuaInstanceMap> map) {
            if (auto it = map->find(key); it != map->end()) {
                box = it->second;
                return map;
            }
            box = std::make_shared<Box>();
            mine = true;
            auto changed = std::make_shared<LuaInstanceMap>(*map);
            changed->emplace(key, box);
            return std::shared_ptr<const LuaInstanceMap>(std::move(changed));
        });

        if (mine) {
            std::variant<ScriptFailure, std::unique_ptr<LuaInstance>> prepared;
            try {
                prepared = prepare(kind, path, ref);
            } catch (const std::exception&) {
                // Waiters find the empty mark and look again; the entry is gone by then.
                forget_entry(session, key, box);
                box->put(nullptr);
                throw;
            }
            if (auto* failure = std::get_if<ScriptFailure>(&prepared)) {
                forget_entry(session, key, box);
                box->put(nullptr);
                return *failure;
            }
            Holding holding(box, std::shared_ptr<LuaInstance>(std::move(std::get<1>(prepared))));
            return action(holding.instance());
        }

        std::shared_ptr<LuaInstance> instance = box->take();
        if (!instance) {
            // A preparation that failed: pass the mark on to the other waiters and start over.
            box->put(nullptr);
            continue;
        }
        Holding holding(box, std::move(instance));
        return action(holding.instance());
    }
}

}  // namespace

RunOutcome setup_lua_instance(ScriptKind kind, const std::string& path, const RefType& ref,
                              const std::function<RunOutcome(LuaInstance&)>& action) {
    if (ref.state_ok || kind == ScriptKind::WHENEVER) return run_cached(kind, path, ref, action);

    auto prepared = prepare(kind, path, ref);
    if (auto* failure = std::get_if<ScriptFailure>(&prepared)) return *failure;
    // Closed on every path; on the ordinary one the closing is timed.
    std::unique_ptr<LuaInstance> instance = std::move(std::get<1>(prepared));
    RunOutcome outcome = action(*instance);
    trace_call(ref, "close lua", [&] { instance.reset(); });
    return outcome;
}

void clear_lua_instances(SessionDataType& session) {
    std::shared_ptr<const LuaInstanceMap> dropped;
    session.lua_instances.modify([&](std::shared_ptr<const LuaInstanceMap> map) {
        dropped = std::move(map);
        return std::make_shared<const LuaInstanceMap>();
    });
    // `dropped` goes here, outside the cell's lock: states no run holds are closed now.
}

RunOutcome run_lua_code(ScriptKind kind, const std::string& path, const RefType& ref,
                        const std::function<void(lua_State*)>& pusher) {
    return setup_lua_instance(kind, path, ref,
                              [&](LuaInstance& instance) { return run_prepared(instance, path, ref, pusher); });
}

}  // namespace grumvale::lua
