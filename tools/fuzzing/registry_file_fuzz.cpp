// The machine's registry files as a machine folder of an older run holds them ("registry/hive.txt", then,
// after a byte 0xFF, "registry/volatile.txt"): read as a new process reads the machine, then the whole
// registry walked through the registry API and one value written (which writes the files again).
#include "fuzz_support.h"
#include "registry_walk.h"

#include <windows.h>

#include <sim/registry.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

void Write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::TestMachine& machine = qvfuzz::Machine();
    const auto dir = machine.Dir() / "registry";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    qvfuzz::Input input(data, size);
    Write(dir / "hive.txt", input.Part());
    Write(dir / "volatile.txt", input.Rest());
    sim::ReloadRegistry(); // read afresh, as by a program that starts on the machine
    qvfuzz::WalkRegistry(HKEY_LOCAL_MACHINE);
    qvfuzz::WalkRegistry(HKEY_USERS);
    qvfuzz::WriteOneValue();
    return 0;
}
