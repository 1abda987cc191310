#pragma once
// Outcome<T>: a failure or a value, as a status load or an exchange ends.
#include <exception>
#include <utility>
#include <variant>

namespace grumvale {

// get() rethrows the failure.
template <typename T>
class Outcome {
public:
    Outcome(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Outcome(std::exception_ptr failure) : state_(std::move(failure)) {}  // NOLINT

    bool ok() const { return std::holds_alternative<T>(state_); }
    const T& get() const {
        if (auto* e = std::get_if<std::exception_ptr>(&state_)) std::rethrow_exception(*e);
        return std::get<T>(state_);
    }
    const T* value() const { return std::get_if<T>(&state_); }
    T* value() { return std::get_if<T>(&state_); }
    std::exception_ptr error() const {
        auto* e = std::get_if<std::exception_ptr>(&state_);
        return e ? *e : nullptr;
    }

    // Runs f and captures its result or its failure.
    template <typename F>
    static Outcome capture(F&& f) {
        try {
            return Outcome(f());
        } catch (...) {
            return Outcome(std::current_exception());
        }
    }

private:
    std::variant<T, std::exception_ptr> state_;
};

}  // namespace grumvale
