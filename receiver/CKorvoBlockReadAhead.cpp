#include "receiver/CKorvoBlockReadAhead.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "common/CLogManager.h"
#include "serverblock/ServerBlock.h"

namespace
{
// Whether a block at offset is read straight from the disk, beside other reads.
template <typename Reader>
bool IsAligned(const Reader& file, uint64_t offset)
{
    const uint32_t sector = file.GetSectorSize();
    return sector != 0 && offset % sector == 0;
}

// Whether a call has returned: one run here, without a thread, has.
bool Returned(const CHeldCall& call)
{
    return !call.Started() || call.Ended();
}
}  // namespace

// One read of a block into a buffer of its own. Its call holds it, so that a read left running keeps the file and
// the buffer it reads until it returns, and gives them back then.
struct CKorvoBlockReadAhead::BlockRead {
    std::shared_ptr<File> pFile;
    platform::PageBuffer pBuffer;
    uint64_t nOffset = 0;
    uint32_t nSize = 0;
    Result nResult = Result::kFailed;  // set before the call returns

    void Read()
    {
        File& file = *pFile;
        uint32_t delivered = 0;
        const uint32_t rc = IsAligned(file, nOffset)  ? file.ReadAlignedAt(pBuffer.get(), nSize, nOffset, &delivered)
                            : file.Seek(nOffset) != 0 ? 1
                                                      : file.ReadData(pBuffer.get(), nSize, &delivered);
        nResult = rc != 0 ? Result::kFailed : delivered < nSize ? Result::kShort : Result::kOk;
    }
};

CKorvoBlockReadAhead::CKorvoBlockReadAhead(std::function<bool()> cancelled,
                                           std::function<void(const std::string&)> fail)
    : _cancelled(std::move(cancelled)), _fail(std::move(fail))
{
}

void CKorvoBlockReadAhead::Wake()
{
    _pWake->Notify();
}

bool CKorvoBlockReadAhead::Begin(CHeldCall& call, uint64_t bytes, const std::function<void()>& body)
{
    std::string why;
    switch (call.Begin(_pWake, bytes, body, &why)) {
        case CHeldCall::Begun::kStarted:
            return true;
        case CHeldCall::Begun::kNoThread:
            body();
            return true;
        case CHeldCall::Begun::kOverCap:
            break;
    }
    theLogManager.Log("CKorvoBlockFileReader: %s (%s)", why.c_str(), _szName.c_str());
    _fail(why);
    return false;
}

bool CKorvoBlockReadAhead::Call(const char* what, std::function<void(File&)> body)
{
    if (_cancelled()) {
        _fail("cancelled");
        return false;
    }
    CHeldCall call;
    // The file reader's buffer, at its largest. The call holds the file: a call left running closes it as it ends.
    if (!Begin(call, kBlockSize8MB, [file = _file, body = std::move(body)] { body(*file); }))
        return false;
    {
        std::unique_lock hold(_pWake->lock);
        call.Wait(hold, _cancelled);
        // A call that is only under way at the cancel (a look on a busy machine) is given a moment to return, so that
        // the cancel is told as one; only a call its disk holds is left.
        if (!call.Ended())
            call.Wait(
                hold, [] { return false; }, std::chrono::steady_clock::now() + CHeldCall::kCancelGrace);
    }
    if (call.EndOrLeave())
        return true;
    theLogManager.Log("CKorvoBlockFileReader: the %s of %s has not returned at the cancel: left to end on its own",
                      what, _szName.c_str());
    _fail(std::string("the ") + what + " did not return");
    _file = std::make_shared<File>();
    return false;
}

bool CKorvoBlockReadAhead::StartRead(uint64_t offset)
{
    if (_cancelled()) {
        _fail("cancelled");
        return false;
    }
    platform::PageBuffer buffer;
    if (_spareBuffers.empty()) {
        buffer = platform::MakeBlockPageBuffer(_nBlockSize);
    } else {
        buffer = std::move(_spareBuffers.back());
        _spareBuffers.pop_back();
    }
    if (!buffer) {
        _fail("no memory for a block of " + std::to_string(_nBlockSize) + " bytes");
        return false;
    }
    auto job = std::make_shared<BlockRead>();
    job->pFile = _file;
    job->pBuffer = std::move(buffer);
    job->nOffset = offset;
    job->nSize = _nBlockSize;
    InFlight read{job, {}};
    if (!Begin(read.call, uint64_t{_nBlockSize} + _file->GetMaxRead(), [job] { job->Read(); })) {
        KeepSpare(std::move(job->pBuffer));
        return false;
    }
    _reads.push_back(std::move(read));
    return true;
}

void CKorvoBlockReadAhead::KeepSpare(platform::PageBuffer buffer)
{
    if (buffer)
        _spareBuffers.push_back(std::move(buffer));
}

void CKorvoBlockReadAhead::ReadAhead(uint64_t next, uint64_t end)
{
    if (!_reads.empty())
        next = _reads.back().pRead->nOffset + _nBlockSize;
    while (_reads.size() < kBlocks && next < end && end - next >= _nBlockSize) {
        if (!_reads.empty() && !(IsAligned(*_file, next) && IsAligned(*_file, _reads.back().pRead->nOffset)))
            break;
        if (!StartRead(next))
            break;
        next += _nBlockSize;
    }
}

void CKorvoBlockReadAhead::LeaveReads()
{
    bool left = false;
    for (InFlight& read : _reads) {
        if (read.call.EndOrLeave()) {
            KeepSpare(std::move(read.pRead->pBuffer));
            continue;
        }
        theLogManager.Log("CKorvoBlockFileReader: the read at 0x%llX of %s has not returned %s: left to end on its own",
                          static_cast<unsigned long long>(read.pRead->nOffset), _szName.c_str(),
                          _cancelled() ? "at the cancel" : "within the close's wait");
        if (!left)
            _fail("the read at offset " + std::to_string(read.pRead->nOffset) + " did not return");
        left = true;
    }
    _reads.clear();
    // The reads left running own the file they read; the last to end closes it.
    if (left)
        _file = std::make_shared<File>();
}

std::shared_ptr<CKorvoBlockReadAhead::BlockRead> CKorvoBlockReadAhead::EndOldestRead(CHeldCall::Deadline until)
{
    if (_reads.empty())
        return nullptr;
    InFlight& oldest = _reads.front();
    {
        std::unique_lock hold(_pWake->lock);
        oldest.call.Wait(hold, _cancelled, until);
    }
    if (!Returned(oldest.call)) {
        LeaveReads();
        return nullptr;
    }
    oldest.call.EndOrLeave();
    const std::shared_ptr<BlockRead> read = std::move(oldest.pRead);
    _reads.pop_front();
    return read;
}

bool CKorvoBlockReadAhead::EndReads(std::optional<uint32_t> ms)
{
    CHeldCall::Deadline until;
    if (ms)
        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(*ms);
    while (!_reads.empty()) {
        const std::shared_ptr<BlockRead> read = EndOldestRead(until);
        if (!read)
            return false;
        KeepSpare(std::move(read->pBuffer));
    }
    return true;
}

CKorvoBlockReadAhead::Result CKorvoBlockReadAhead::Read(uint64_t offset, platform::PageBuffer* block)
{
    if (!_reads.empty() && _reads.front().pRead->nOffset != offset && !EndReads())
        return Result::kFailed;
    if (_reads.empty() && !StartRead(offset))
        return Result::kFailed;
    const std::shared_ptr<BlockRead> read = EndOldestRead(std::nullopt);
    if (!read)
        return Result::kFailed;
    // A block that came in as the cancel did is not handed out: the reader fails from the cancel on.
    if (_cancelled()) {
        KeepSpare(std::move(read->pBuffer));
        _fail("cancelled");
        return Result::kFailed;
    }
    if (read->nResult != Result::kOk) {
        KeepSpare(std::move(read->pBuffer));
        if (read->nResult == Result::kFailed)
            _fail("a failed read at offset " + std::to_string(offset));
        return read->nResult;
    }
    KeepSpare(std::move(*block));
    *block = std::move(read->pBuffer);
    return Result::kOk;
}

void CKorvoBlockReadAhead::Close(uint32_t waitMs)
{
    if (EndReads(waitMs) && _file->IsOpen())
        _file->Close();
    _spareBuffers.clear();
}
