#pragma once
// A table of mutexes by key (a file path, a session), each made on its first use and kept as long as
// the table: code that serialises work per key locks the key's mutex. A process-wide table is made
// with new and never freed, so a detached thread may lock one at any time, even while the process ends.
#include <map>
#include <memory>

#include "base/ThreadAnnotations.h"

namespace grumvale {

template <typename Key>
class KeyedMutex {
public:
    // The key's mutex, the same one on every call with an equal key.
    Mutex& of(const Key& key) EXCLUDES(table_lock_) {
        MutexLock lock(table_lock_);
        auto& entry = locks_[key];
        if (!entry) entry = std::make_unique<Mutex>();
        return *entry;
    }

private:
    Mutex table_lock_;
    std::map<Key, std::unique_ptr<Mutex>> locks_ GUARDED_BY(table_lock_);
};

}  // namespace grumvale
