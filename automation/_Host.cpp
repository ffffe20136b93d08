/*
 * Connects automation to the transfer service's client library. Connect binds the library through
 * an ApiLoader inside a ClientBinding, checks the server's version with the client and, on
 * success, keeps an online _AutomationAPI that shares the binding. _nStatus keeps the outcome:
 * until a Connect succeeds, the query methods answer with it and GetAutomationAPI tries Connect
 * again. An offline API with no client can be had at any time.
 */
#include "automation/_Host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "automation/ApiLog.h"
#include "automation/StatusTranslation.h"

namespace MirelQla
{

namespace
{
const char kClientVersion[] = "0.8";
constexpr size_t kVersionRoom = 80;

QlaStatus Code(StatusCode code)
{
    return QlaStatus(code, nullptr, nullptr);
}

// Lines the library once sent to the debugger go to its own log.
void DebugText(const char* text, const char* value = "")
{
    ApiLog::Instance().Write(3, text, value);
}
}  // namespace

const char* _Host::ClientLibraryName()
{
    return "tessanapiVC7";
}

_Host::~_Host()
{
    // The APIs are released before the binding they were made with.
    _pOnline.reset();
    _pOffline.reset();
    _pBinding.reset();
}

QlaStatus _Host::Connect(AutomationAPI** out)
{
    DebugText("Loading DLL -  %s", ClientLibraryName());
    // An earlier attempt that failed may have left its object and library bound: give them back first.
    // Nothing handed out refers to that object, as it never connected.
    _pBinding.reset();
    _pBinding = ClientBinding::Bind(std::make_unique<ApiLoader>(ClientLibraryName(), kClientVersion));
    QlmClientAPI* client = Client();
    if (!client) {
        DebugText("API loader failed to load API");
        _nStatus = kQlaErrorCannotLoadLibrary;
        return QlaStatus(_nStatus, nullptr, _pBinding->Loader().Reason().c_str());
    }
    char address[32];
    std::snprintf(address, sizeof address, "0x%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(client)));
    DebugText("API Object addr: %s", address);
    // The buffer starts zeroed and takes the server's version cut to 79 characters. A null version
    // leaves it empty for CheckVersion.
    char version[kVersionRoom] = {};
    const char* server = client->ServerVersion();
    if (server)
        std::snprintf(version, kVersionRoom, "%s", server);
    int result = client->CheckVersion(version);
    if (result != 0) {
        // The translated code stays in _nStatus, so later queries return it and GetAutomationAPI
        // connects again.
        _nStatus = QlmCodeToStatus(result);
        return Code(_nStatus);
    }
    DebugText("APIVersCompat: API is compatible with the server");
    _nStatus = kSuccess;
    _pOnline = std::make_unique<_AutomationAPI>(this, _pBinding);
    if (out)
        *out = _pOnline.get();
    for (const char* mode : {"WorkGroup", "Playback", "Ingest", "Zelt"}) {
        char* text = nullptr;
        client->ModeText(mode, &text);
        std::free(text);
    }
    return Code(kSuccess);
}

QlaStatus _Host::GetAutomationAPI(AutomationAPI** out)
{
    try {
        // While the last Connect has not succeeded, each call runs Connect again.
        if (_nStatus != kSuccess)
            return Connect(out);
        if (out) {
            // Once connected, the online API is made on first demand. A null out only reports
            // success.
            if (!_pOnline)
                _pOnline = std::make_unique<_AutomationAPI>(this, _pBinding);
            *out = _pOnline.get();
        }
        return Code(kSuccess);
    } catch (...) {
        return Code(kUnknownError);
    }
}

QlaStatus _Host::CheckAPIVersion(bool* compatible, Qo::QoString& version)
{
    if (_nStatus != kSuccess)
        return Code(_nStatus);
    try {
        char buffer[kVersionRoom] = {};
        // CheckVersion is handed this writable 80-byte copy, so a version is cut to 79 characters.
        // The next line ends the buffer again after the library may have written to it.
        std::snprintf(buffer, kVersionRoom, "%s", version.ToCString());
        int result = Client()->CheckVersion(buffer);
        buffer[kVersionRoom - 1] = 0;
        // Incompatibility shows only in compatible; the method itself still returns kSuccess.
        if (compatible)
            *compatible = result == 0;
        if (!version.IsEmpty())
            version = buffer;
        return Code(kSuccess);
    } catch (...) {
        return Code(kUnknownError);
    }
}

QlaStatus _Host::GetLibraryInfoText(Qo::QoString& text)
{
    if (_nStatus != kSuccess)
        return Code(_nStatus);
    try {
        const char* info = Client()->InformationText();
        if (!text.IsEmpty())
            return Code(kQlaErrorUninitializedParameter);
        text = info;
        return Code(kSuccess);
    } catch (...) {
        return Code(kUnknownError);
    }
}

QlaStatus _Host::QueryNameTexts(Qo::QoString name, Qo::QoString& first, Qo::QoString& second)
{
    if (_nStatus != kSuccess)
        return Code(_nStatus);
    try {
        const char* one = nullptr;
        const char* two = nullptr;
        int result = Client()->QueryNameTexts(name.ToCString(), &one, &two);
        QlaStatus status;
        // A nonzero library code is translated, and first and second are left unchanged.
        if (result != 0) {
            status.SetStatus(QlmCodeToStatus(result), nullptr, nullptr);
            return status;
        }
        first = one;
        second = two;
        return Code(kSuccess);
    } catch (...) {
        return Code(kUnknownError);
    }
}

QlaStatus _Host::GetOfflineAutomationAPI(AutomationAPI** out)
{
    try {
        // Made once with a null client and reused on every later call, whatever _nStatus holds.
        if (!_pOffline)
            _pOffline = std::make_unique<_AutomationAPI>(this, static_cast<QlmClientAPI*>(nullptr));
        if (out)
            *out = _pOffline.get();
        return Code(kSuccess);
    } catch (...) {
        return Code(kUnknownError);
    }
}

}  // namespace MirelQla
