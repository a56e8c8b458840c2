// Test support: a log made after this asks its policy key for every level written to the debugger, where a
// test reads its lines (sim::DebuggerOutput). A program's log is made once per process from the policy it
// finds, so a test program that reads log lines sets the policy in every test, before anything logs.
#pragma once

#include <sim/registry.h>

#include <string_view>

// Sets "LoggingType" to "DEBUG" and "MinLogLevel" to "TraceIn" under the product's policy key.
inline bool LogEveryLevelToTheDebugger(std::wstring_view policyKey) {
    return sim::SetRegistryString(policyKey, L"LoggingType", L"DEBUG") &&
           sim::SetRegistryString(policyKey, L"MinLogLevel", L"TraceIn");
}
