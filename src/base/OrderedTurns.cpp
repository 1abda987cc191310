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
    return static_cast<std::size_t>(line_->next - line_->serving) - line_->released_ahead.size();
}

void OrderedTurns::Line::release(std::uint64_t number) {
    std::lock_guard lock(mutex);
    if (number != serving) {
        released_ahead.insert(number);
        return;
    }
    ++serving;
    while (!released_ahead.empty() && *released_ahead.begin() == serving) {
        released_ahead.erase(released_ahead.begin());
        ++serving;
    }
    // Every sleeper looks: only the one whose number came up goes on. A line rarely holds more than
    // a few tickets (a page, the status behind it, a script's loads).
    moved_on.notify_all();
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

void OrderedTurns::Turn::wait() {
    if (!line_) throw InternalError("waited for a turn that was given up");
    Line& line = *line_;
    std::unique_lock lock(line.mutex);
    line.moved_on.wait(lock, [&] { return line.serving == number_; });
}

void OrderedTurns::Turn::release() {
    if (std::shared_ptr<Line> line = std::exchange(line_, nullptr)) line->release(number_);
}

}  // namespace grumvale
