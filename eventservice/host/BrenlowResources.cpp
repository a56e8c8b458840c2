// Brenlow's module identity and resources: the service name (string 100), the registry scripts of the AppID
// and the three COM classes, and the type library.
#include "BrenlowModule.h"
#include "BrenlowTypeLibrary.h"

#include <qvmodule.h>
#include <qvresource.h>

#include <string>
#include <vector>

namespace {

// The AppID registry script for the server. The %APPID% tokens are placeholders and are not filled
// in here. NoRemove keeps the shared AppID key when the script is used for removal.
const char* const kAppIdScript = R"(HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'brenlow'
        'brenlow.EXE'
        {
            val AppID = s '%APPID%'
        }
    }
}
)";

// The registry script of a COM class of the server: its two ProgIDs and its class key.
std::string ClassScript(const std::string& progId, const std::string& clsid, const std::string& description) {
    // The script has three parts. A versioned ProgID ends in ".1", and a version-independent
    // ProgID has a CurVer value that points back to it. The class key sits under CLSID and is
    // marked ForceRemove, so unregistering removes it whole. For example, progId
    // "brenlow.qvqWmiEvents" gives the keys brenlow.qvqWmiEvents.1 and brenlow.qvqWmiEvents, whose
    // CurVer is 'brenlow.qvqWmiEvents.1'. Every class names the same type library ID and the
    // %MODULE% local server.
    return "HKCR\n{\n"
           "    " +
           progId + ".1 = s '" + description + "'\n    {\n        CLSID = s '" + clsid +
           "'\n    }\n"
           "    " +
           progId + " = s '" + description + "'\n    {\n        CLSID = s '" + clsid +
           "'\n"
           "        CurVer = s '" +
           progId +
           ".1'\n    }\n"
           "    NoRemove CLSID\n    {\n"
           "        ForceRemove " +
           clsid + " = s '" + description +
           "'\n        {\n"
           "            ProgID = s '" +
           progId +
           ".1'\n"
           "            VersionIndependentProgID = s '" +
           progId +
           "'\n"
           "            ForceRemove 'Programmable'\n"
           "            LocalServer32 = s '%MODULE%'\n"
           "            val AppID = s '%APPID%'\n"
           "            'TypeLib' = s '{A3AF4E63-207B-4EC3-AE13-1A418D83B70D}'\n"
           "        }\n    }\n}\n";
}

// Each char is copied as one byte with no terminating null, so the resource is exactly as long as
// the text.
std::vector<BYTE> Bytes(const std::string& text) {
    return std::vector<BYTE>(text.begin(), text.end());
}

} // namespace

// The identity is a function-local static, so it is built on the first call only and later calls
// reuse it. Every resource below, both string and data, is filed under language 0x0409.
void RegisterBrenlowResources() {
    // The module's identity: its Windows path and version resource (the log reads its product name).
    static qvp::ModuleIdentity s_identity(
        kBrenlowModulePath,
        qvp::VersionResource{.fileVersion = {1, 0, 0, 1},
                             .productVersion = {1, 0, 0, 1},
                             .fileType = VFT_APP,
                             .strings = {{L"ProductName", L"Sarvex"}, {L"FileVersion", L"1.0.0.1"}}});
    qvp::ModuleResources r;
    // The service name is filed as string resource IDS_SERVICENAME.
    r.strings.push_back({0x0409, IDS_SERVICENAME, kBrenlowServiceName});
    // One REGISTRY resource is added for the AppID, then one for each of the three classes.
    r.data.push_back({L"REGISTRY", IDR_BRENLOW, 0x0409, Bytes(kAppIdScript)});
    r.data.push_back({L"REGISTRY", IDR_QVQWMIEVENTS, 0x0409,
                      Bytes(ClassScript("brenlow.qvqWmiEvents", "{4BE1F202-E872-4127-8E3F-A24A4A021203}",
                                        "qvqWmiEvents Class"))});
    r.data.push_back({L"REGISTRY", IDR_QVQCALLBIOSEX, 0x0409,
                      Bytes(ClassScript("brenlow.qvqCallBiosEx", "{F5539356-2F02-40D4-999E-FA61F45FE12E}",
                                        "qvqCallBiosEx Class"))});
    r.data.push_back(
        {L"REGISTRY", IDR_VOSKEVENTCONTAINER, 0x0409,
         Bytes(ClassScript("Brenlow.VoskEventContainer", "{69D77689-DA2B-4308-8404-2614CBF9896E}",
                           "VoskEventContainer Class"))});
    // The type library bytes go in as TYPELIB resource 1.
    r.data.push_back({L"TYPELIB", 1, 0x0409, Bytes(kBrenlowTypeLibrary)});
    // Only this call hands the collected resources over; nothing above has any effect until it
    // runs.
    qvp::RegisterModuleResources(r);
}
