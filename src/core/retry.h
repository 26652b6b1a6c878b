#pragma once
// Retry loops around unreliable operations. The delay follows every failed attempt, the
// last one included; ThreadStop passes at once, without warning or delay.
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/thread.h"
#include "core/wait.h"

namespace kelvo {

// Called inside the handler of the failed attempt, so the error is at hand (the Logger's
// warning appends it).
using RetryWarn = std::function<void(const std::exception&)>;

// Runs func up to `retries` times. With retries <= 0 nothing is called and a
// default-constructed result is returned.
template <typename F>
auto retryfunc(int retries, F&& func, const RetryWarn& fnwarn = {}, double delay = 1.0)
    -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    for (int attempt = 0; attempt < retries; ++attempt) {
        try {
            return func();
        } catch (const ThreadStop&) {
            throw;
        } catch (const std::exception& error) {
            if (fnwarn) fnwarn(error);
            sleep_seconds(delay);
            if (attempt == retries - 1) throw;
        }
    }
    if constexpr (!std::is_void_v<Result>) return Result{};
}

// Wraps an operation: calling the result runs the retry loop around it.
template <typename F>
auto retrywrap(int retries, F func, double delay = 1.0, RetryWarn fnwarn = {}) {
    return [retries, func = std::move(func), delay, fnwarn = std::move(fnwarn)](auto&&... args) {
        return retryfunc(
            retries, [&]() { return func(args...); }, fnwarn, delay);
    };
}

}  // namespace kelvo
