// qvsign: signs program files for the file-signature check and writes the public-key blob.
//
//   qvsign genkey <key.pem>                    new 2048-bit RSA key (kept when the file exists)
//   qvsign blob <key.pem> <out.bin>            the 276-byte PUBLICKEYBLOB
//   qvsign header <key.pem> <out.h> <name>     the blob as a C++ header
//   qvsign sign <key.pem> <file> [--sha256]    writes <file>.qvsign
#include "qvsign_core.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    auto usage = [] {
        std::cerr << "usage: qvsign genkey|blob|header|sign <key.pem> ...\n";
        return 2;
    };
    if (argc < 3)
        return usage();
    std::filesystem::path key = argv[2];
    if (command == "genkey")
        return qvsign::EnsurePrivateKey(key) ? 0 : 1;
    if (command == "sign" && argc >= 4) {
        bool sha256 = argc > 4 && std::string(argv[4]) == "--sha256";
        return qvsign::SignFile(key, argv[3], sha256) ? 0 : 1;
    }
    if ((command == "blob" && argc >= 4) || (command == "header" && argc >= 5)) {
        qvsign::Bytes blob = qvsign::PublicKeyBlob(key);
        if (blob.empty())
            return 1;
        std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
        if (command == "blob")
            out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
        else
            out << qvsign::BlobHeader(blob, argv[4]);
        return out ? 0 : 1;
    }
    return usage();
}
