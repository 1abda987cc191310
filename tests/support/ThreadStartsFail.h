#pragma once
// Threads running short, for tests of what happens when no thread can be started.
#include <pthread.h>
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <memory>
#include <string>

#include "base/Concurrency.h"

namespace grumvale::test {

// While it lives, starting a thread fails: the default stack is larger than the address space left.
// Stacks of finished threads are no use either, being far smaller than the new default. The idle
// pooled workers are kept busy meanwhile, so that an action needs a new thread. (The address
// sanitizer reserves address space of its own: tests that use this skip under it.)
class ThreadStartsFail {
public:
    ThreadStartsFail() {
        while (pool_counts().idle > 0) fork_labelled("test:occupy", [hold = hold_] { hold->read(); });
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        pthread_attr_getstacksize(&attr, &old_stack_);
        pthread_attr_setstacksize(&attr, std::size_t{1} << 30);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
        getrlimit(RLIMIT_AS, &old_limit_);
        std::ifstream status("/proc/self/status");
        std::string line;
        std::size_t used_kb = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) used_kb = std::stoul(line.substr(7));
        }
        rlimit limit = old_limit_;
        limit.rlim_cur = used_kb * 1024 + (std::size_t{256} << 20);
        setrlimit(RLIMIT_AS, &limit);
    }
    ~ThreadStartsFail() {
        setrlimit(RLIMIT_AS, &old_limit_);
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        pthread_attr_setstacksize(&attr, old_stack_);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
        hold_->fill(true);
    }
    ThreadStartsFail(const ThreadStartsFail&) = delete;
    ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

private:
    std::shared_ptr<OneSlot<bool>> hold_ = std::make_shared<OneSlot<bool>>();
    std::size_t old_stack_ = 0;
    rlimit old_limit_{};
};

}  // namespace grumvale::test
