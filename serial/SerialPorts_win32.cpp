// Finding the COM ports of a Windows machine: every serial driver enters its
// ports in the registry under HARDWARE\DEVICEMAP\SERIALCOMM, one value per
// port, named by the driver's device (\Device\Serial0, \Device\VCP0) and
// holding the COM name.
#include "SerialInternal.h"

#include <algorithm>

#include <windows.h>

std::vector<SerialPortInfo> SerialListPorts() {
    std::vector<SerialPortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        DWORD valueNameSize = sizeof valueName;
        char data[256];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        LONG result = RegEnumValueA(key, index, valueName, &valueNameSize, nullptr, &type,
                                    reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS || type != REG_SZ) {
            continue; // a name or value too long for a COM port, or not text
        }
        std::string com(data, dataSize);
        com.resize(com.find('\0') == std::string::npos ? com.size() : com.find('\0'));
        if (com.empty()) {
            continue;
        }
        ports.push_back({com, com, std::string(valueName, valueNameSize)});
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
        return NaturalLess(a.name, b.name);
    });
    return ports;
}
