// WQL data queries of IWbemServices::ExecQuery: "select * from Class" with at most one condition
// "where Property = 'value'" or "where Property like 'pattern'".
#pragma once

#include "wmi/wmi_store.h"

#include <optional>
#include <string>

namespace qvp::wmi {

struct DataQuery {
    std::wstring className;
    std::wstring property; // empty: no condition
    bool like = false;     // LIKE pattern, else equality
    std::wstring value;    // unescaped
};

// Parses a query (keywords without regard to case, the value in single quotes with \\ and \' escaped);
// nullopt when the text is not such a query.
std::optional<DataQuery> ParseDataQuery(const std::wstring& text);

// A LIKE pattern match without regard to case: % any run, _ one character, [set] and [^set] with ranges
// (a "[" without its "]" matches nothing). The work grows with the text's length times the pattern's.
bool LikeMatch(const std::wstring& text, const std::wstring& pattern);

// Whether an instance meets the query's condition (a property without a value never does).
bool Selects(const DataQuery& query, const Instance& instance);

} // namespace qvp::wmi
