// Helpers of the wireless tests: function-27 tables with the records given.
#pragma once

#include <windows.h>

#include <vector>

namespace wireless_test {

using Bytes = std::vector<BYTE>;

// A function-27 table with the records given as {technology, bus, vendor, device, subvendor, subsystem, power
// source, states, features}.
struct W4Record {
    BYTE technology, bus;
    WORD vendor, device, subVendor, subSystem;
    BYTE powerSource, states;
    WORD features;
};

inline void PutWord(Bytes& b, size_t at, WORD w) {
    b[at] = static_cast<BYTE>(w);
    b[at + 1] = static_cast<BYTE>(w >> 8);
}

inline Bytes W4Table(BYTE flags, BYTE powerSources, BYTE n, const std::vector<W4Record>& records) {
    Bytes b(128, 0);
    b[2] = flags;
    b[6] = powerSources;
    b[7] = n;
    for (size_t i = 0; i < records.size() && 16 + 16 * i + 16 <= 128; ++i) {
        const W4Record& r = records[i];
        size_t at = 16 + 16 * i;
        b[at] = r.technology;
        b[at + 1] = r.bus;
        PutWord(b, at + 2, r.vendor);
        PutWord(b, at + 4, r.device);
        PutWord(b, at + 6, r.subVendor);
        PutWord(b, at + 8, r.subSystem);
        b[at + 10] = r.powerSource;
        b[at + 11] = r.states;
        PutWord(b, at + 12, r.features);
    }
    return b;
}

} // namespace wireless_test
