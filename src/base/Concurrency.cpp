/*
 * Puts off work on the current thread until its turn or answer is over. Thread-local pointers name
 * the innermost open scope, and each scope restores the one before it, so scopes must end in
 * reverse order on the thread that opened them.
 */
#include "base/Concurrency.h"

#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace grumvale {

namespace {
thread_local AfterTurn* collecting_turn = nullptr;
thread_local AfterAnswer* answering = nullptr;

// A failing step is swallowed, so the later ones still run and nothing escapes the calling
// destructors.
void run_quietly(std::vector<std::function<void()>>& work) {
    for (auto& step : work) {
        try {
            step();
        } catch (...) {
        }
    }
}
}  // namespace

AfterTurn::AfterTurn() : previous_(std::exchange(collecting_turn, this)) {}

AfterTurn::~AfterTurn() {
    // Restored first, so that the work handed on below reaches the enclosing scope and not this
    // dying one.
    collecting_turn = previous_;
    // Waits nobody took still run: what they wait for must not be given up on.
    run_quietly(waits_);
    for (auto& work : after_answer_) after_answer(std::move(work));
}

std::vector<std::function<void()>> AfterTurn::take() { return std::exchange(waits_, {}); }

std::vector<std::function<void()>> AfterTurn::take_after_answer() { return std::exchange(after_answer_, {}); }

AfterAnswer::AfterAnswer() : previous_(std::exchange(answering, this)) {}

AfterAnswer::~AfterAnswer() {
    answering = previous_;
    run_quietly(work_);
}

void after_answer(std::function<void()> work) {
    // An open turn goes before an open answer.
    if (collecting_turn != nullptr) {
        collecting_turn->after_answer_.push_back(std::move(work));
    } else if (answering != nullptr) {
        answering->work_.push_back(std::move(work));
    } else {
        work();
    }
}

bool AfterTurn::collecting() { return collecting_turn != nullptr; }

void wait_now_or_after_turn(std::function<void()> wait) {
    if (collecting_turn != nullptr) {
        collecting_turn->waits_.push_back(std::move(wait));
        return;
    }
    wait();
}

}  // namespace grumvale
