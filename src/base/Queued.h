#pragma once
// Queued<T>: work whose place in line is taken (a game request queued on its session's channel) and
// that its holder finishes, in a thread of its choice, for the value.
#include <memory>

namespace grumvale {

template <typename T>
class Queued {
public:
    virtual ~Queued() = default;
    // Waits for the work's turn, does it and gives its value; once. Dropped unfinished, the work gives
    // up its place in line.
    virtual T finish() = 0;
};

}  // namespace grumvale
