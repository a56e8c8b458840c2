// Runs a clean-up function when a scope is left (unlocking, closing keys and handles, freeing).
#pragma once

#include <functional>

class CScopeExit {
public:
    explicit CScopeExit(std::function<void()> fn) : m_fn(std::move(fn)) {}
    ~CScopeExit() {
        try {
            m_fn(); // an empty function raises std::bad_function_call, swallowed as well
        } catch (...) {
        }
        m_fn = nullptr;
    }
    CScopeExit(const CScopeExit&) = delete;
    CScopeExit& operator=(const CScopeExit&) = delete;

private:
    std::function<void()> m_fn;
};
