/*
 * Puts status-returning calls in front of a client library's transaction object. Each call first
 * checks that a client exists, then holds the object's mutex around the client call. The client's
 * integer code becomes a QlaStatus through StatusFromQlmCode, and anything thrown becomes
 * kUnknownError. Status records are copied field by field, so that their texts end within their
 * room and their numbered fields stay in fixed ranges. GetStatus asks the client for a fresh
 * record, while GetCachedStatus copies the one the client already keeps.
 */
#include "automation/_AutomationTransaction.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "automation/StatusTranslation.h"
#include "automation/_AutomationAPI.h"

namespace MirelQla
{

namespace
{
constexpr int kStatusTextRoom = 512;
// A client library asking for more than this for one status text is not believed.
constexpr int kMaxStatusText = 1 << 20;

const char kNoClient[] = "no transfer service client transaction";

// Both arrays must have the same N, so a change to one field's size fails to compile. With N = 8,
// at most 7 characters are copied, followed by a terminator.
template <size_t N>
void CopyText(char (&to)[N], const char (&from)[N])
{
    // The client library's field may fill its room without an end: the copy always ends within it.
    std::snprintf(to, N, "%.*s", static_cast<int>(N - 1), from);
}
}  // namespace

void _AutomationTransaction::CopyRecord(const TransferStatusRecord& from, TransferStatusRecord& to)
{
    CopyText(to.text1, from.text1);
    // A value out of range falls to a fixed one: a kind of -1 or 12 becomes 8, any priority but 0
    // or 1 becomes 2, and a state outside 0 to 7 becomes 6.
    to.kind = (from.kind >= 0 && from.kind <= 7) ? from.kind : 8;
    CopyText(to.text2, from.text2);
    CopyText(to.text3, from.text3);
    CopyText(to.text4, from.text4);
    to.priority = (from.priority == 0 || from.priority == 1) ? from.priority : 2;
    to.state = (from.state >= 0 && from.state <= 7) ? from.state : 6;
    to.value1 = from.value1;
    to.value2 = from.value2;
    to.value3 = from.value3;
    to.value4 = from.value4;
    to.value5 = from.value5;
    CopyText(to.text5, from.text5);
    CopyText(to.text6, from.text6);
    CopyText(to.text7, from.text7);
}

// The client member to call comes in as a pointer, so all four RequestAction methods share one
// checked, locked and guarded path.
QlaStatus _AutomationTransaction::Action(int (QlmClientTransaction::*operation)(const char*), const Qo::QoString& text)
{
    if (!_pClient)
        return NotConnected(kNoClient);
    try {
        std::lock_guard lock(_mutex);
        return StatusFromQlmCode((_pClient->*operation)(text.ToCString()));
    } catch (...) {
        return QlaStatus(kUnknownError, nullptr, "client transaction threw");
    }
}

QlaStatus _AutomationTransaction::RequestAction1(Qo::QoString text)
{
    return Action(&QlmClientTransaction::Action2, text);
}

QlaStatus _AutomationTransaction::RequestAction2(Qo::QoString text)
{
    return Action(&QlmClientTransaction::Action3, text);
}

QlaStatus _AutomationTransaction::RequestAction3(Qo::QoString text)
{
    return Action(&QlmClientTransaction::Action4, text);
}

QlaStatus _AutomationTransaction::RequestAction4(Qo::QoString text)
{
    return Action(&QlmClientTransaction::Action5, text);
}

QlaStatus _AutomationTransaction::CheckArguments(const TransferStatusRecord* out) const
{
    // The null record is checked before the client, so a null out reports an uninitialized
    // parameter even with no client.
    if (!out)
        return QlaStatus(kQlaErrorUninitializedParameter, nullptr, nullptr);
    if (!_pClient)
        return NotConnected(kNoClient);
    return QlaStatus(kSuccess, nullptr, nullptr);
}

QlaStatus _AutomationTransaction::GetCachedStatus(TransferStatusRecord* out)
{
    QlaStatus status = CheckArguments(out);
    if (!status.IsSuccess())
        return status;
    std::lock_guard lock(_mutex);
    // The cached record is read under the same mutex that the other calls into the client hold.
    CopyRecord(_pClient->_data.status, *out);
    return status;
}

QlaStatus _AutomationTransaction::GetStatus(TransferStatusRecord* out)
{
    QlaStatus status = CheckArguments(out);
    if (!status.IsSuccess())
        return status;
    try {
        TransferStatusRecord local{};
        std::lock_guard lock(_mutex);
        // Refresh fills a zero-initialized local record, which is then copied through CopyRecord
        // whatever code Refresh returned.
        status = StatusFromQlmCode(_pClient->Refresh(&local));
        CopyRecord(local, *out);
    } catch (...) {
        status = QlaStatus(kUnknownError, nullptr, "client transaction threw");
    }
    return status;
}

QlaStatus _AutomationTransaction::GetStatusText(Qo::QoString& text)
{
    if (!_pClient)
        return NotConnected(kNoClient);
    try {
        std::lock_guard lock(_mutex);
        std::vector<char> buffer(kStatusTextRoom, 0);
        int size = kStatusTextRoom;
        int result = _pClient->StatusText(buffer.data(), size);
        // The first call offers 512 bytes. If it succeeds and reports a larger size, for example
        // 2000, the buffer grows to 2000 and the text is asked for again. A size above 1 MiB is
        // refused.
        if (result == 0 && size > kStatusTextRoom) {
            if (size > kMaxStatusText)
                return QlaStatus(kQlaErrorBufferTooSmall, nullptr, "status text size out of range");
            buffer.assign(static_cast<size_t>(size), 0);
            int room = size;
            result = _pClient->StatusText(buffer.data(), room);
        }
        // On failure the caller's text is left as it was.
        if (result == 0) {
            // The text ends at its terminator or at the end of the buffer, whatever the library said.
            text = std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
        }
        return StatusFromQlmCode(result);
    } catch (...) {
        return QlaStatus(kUnknownError, nullptr, "client transaction threw");
    }
}

bool _AutomationTransaction::IsEqual(const _AutomationTransaction& other) const
{
    // When either side has no client, the two are equal only if neither has one.
    if (!_pClient || !other._pClient)
        return _pClient == other._pClient;
    const QlmTransactionData& a = _pClient->_data;
    const QlmTransactionData& b = other._pClient->_data;
    // Two transactions match on the same transferId and names that are equal within the name
    // field's size.
    return a.transferId == b.transferId && strncmp(a.name, b.name, sizeof a.name) == 0;
}

}  // namespace MirelQla
