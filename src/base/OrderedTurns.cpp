/*
 * Hands out rising numbers under one mutex and lets their holders proceed strictly by number. A
 * release moves the serving number on and wakes the thread sleeping on it, if there is one;
 * sleepers stand in a map as pointers to condition variables on their own stacks. Each ticket
 * shares ownership of the line, so a late release still finds it alive.
 */
#include "base/OrderedTurns.h"

#include <utility>

#include "base/Error.h"

namespace grumvale {

OrderedTurns::OrderedTurns() : line_(std::make_shared<Line>()) {}

OrderedTurns::Turn OrderedTurns::take() {
    std::lock_guard lock(line_->mutex);
    return Turn(line_, line_->next++);
}

std::size_t OrderedTurns::held() const {
    std::lock_guard lock(line_->mutex);
    // With next 5, serving 2 and ticket 3 released ahead, 5 - 2 - 1 gives 2: tickets 2 and 4.
    return static_cast<std::size_t>(line_->next - line_->serving) - line_->released_ahead.size();
}

void OrderedTurns::Line::release(std::uint64_t number) {
    std::lock_guard lock(mutex);
    if (number != serving) {
        released_ahead.insert(number);
        return;
    }
    ++serving;
    // With serving 3 and 4 released ahead, releasing 3 moves serving on to 5.
    while (!released_ahead.empty() && *released_ahead.begin() == serving) {
        released_ahead.erase(released_ahead.begin());
        ++serving;
    }
    auto sleeper = sleepers.find(serving);
    if (sleeper != sleepers.end()) sleeper->second->notify_one();
}

OrderedTurns::Turn::Turn(Turn&& other) noexcept
    : line_(std::exchange(other.line_, nullptr)), number_(other.number_) {}

OrderedTurns::Turn& OrderedTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        release();
        line_ = std::exchange(other.line_, nullptr);
        number_ = other.number_;
    }
    return *this;
}

OrderedTurns::Turn::~Turn() { release(); }

void OrderedTurns::Turn::wait() { sleep_until(std::nullopt); }

bool OrderedTurns::Turn::wait_until(std::chrono::steady_clock::time_point end) { return sleep_until(end); }

bool OrderedTurns::Turn::sleep_until(std::optional<std::chrono::steady_clock::time_point> end) {
    if (!line_) throw InternalError("waited for a turn that was given up");
    Line& line = *line_;
    std::unique_lock lock(line.mutex);
    if (line.serving == number_) return true;
    std::condition_variable woken;
    line.sleepers.emplace(number_, &woken);
    auto come = [&] { return line.serving == number_; };
    bool came = true;
    if (end) {
        came = woken.wait_until(lock, *end, come);
    } else {
        woken.wait(lock, come);
    }
    // Needed after a timeout too: the entry points at this frame's condition variable and must go
    // before the lock does.
    line.sleepers.erase(number_);
    return came;
}

void OrderedTurns::Turn::release() {
    if (std::shared_ptr<Line> line = std::exchange(line_, nullptr)) line->release(number_);
}

}  // namespace grumvale
