// String tables kept as text.
#include <qvresource.h>

#include <cwchar>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvp {

// Each line is a '#' comment, a "[hex]" header that starts a language, or a decimal id, a tab and
// the text. Lines before any header go to language 0, and lines without a tab are skipped.
std::vector<StringResource> ParseStringTable(const std::wstring& file) {
    std::map<LANGID, std::vector<std::pair<UINT, std::wstring>>> blocks;
    std::vector<std::pair<LANGID, LANGID>> copies;
    LANGID current = 0;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find(L'\n', pos);
        if (end == std::wstring::npos)
            end = file.size();
        std::wstring line = file.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        if (line.empty() || line[0] == L'#')
            continue;
        if (line[0] == L'[') {
            current = static_cast<LANGID>(std::wcstoul(line.c_str() + 1, nullptr, 16));
            size_t equals = line.find(L'=');
            // "[0407=0409]" starts 0x0407 and records that it is to receive a copy of 0x0409's
            // entries.
            if (equals != std::wstring::npos)
                copies.emplace_back(
                    current, static_cast<LANGID>(std::wcstoul(line.c_str() + equals + 1, nullptr, 16)));
            continue;
        }
        size_t tab = line.find(L'\t');
        if (tab == std::wstring::npos)
            continue;
        blocks[current].emplace_back(static_cast<UINT>(std::wcstoul(line.c_str(), nullptr, 10)),
                                     line.substr(tab + 1));
    }
    // Copies run after all lines are read, so the source may come later in the file. A copy
    // replaces whatever the target already held.
    for (auto& [target, source] : copies)
        blocks[target] = blocks[source];
    std::vector<StringResource> strings;
    for (auto& [language, entries] : blocks)
        for (auto& [id, text] : entries)
            strings.push_back({language, id, text});
    return strings;
}

} // namespace qvp
