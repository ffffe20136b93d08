#include "receiver/CKorvoBlockFileReader.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "common/CLogManager.h"
#include "parvex/ParvexLayout.h"
#include "platform/File.h"
#include "serverblock/ServerBlock.h"

namespace
{
constexpr uint64_t kHeaderArea = parvex::kHeaderAreaSize;  // blocks follow the file's header area
}  // namespace

CKorvoBlockFileReader::CKorvoBlockFileReader() : CKorvoBlockReader(kBlockSize2MB) {}

CKorvoBlockFileReader::~CKorvoBlockFileReader()
{
    Close();
}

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
struct CKorvoBlockFileReader::BlockRead {
    std::shared_ptr<FileReader> pFile;
    platform::PageBuffer pBuffer;
    uint64_t nOffset = 0;
    uint32_t nSize = 0;
    int nResult = kReadError;  // set before the call returns

    void Read()
    {
        FileReader& file = *pFile;
        uint32_t delivered = 0;
        const uint32_t rc = IsAligned(file, nOffset) ? file.ReadAlignedAt(pBuffer.get(), nSize, nOffset, &delivered)
                            : file.Seek(nOffset) != 0 ? 1
                                                      : file.ReadData(pBuffer.get(), nSize, &delivered);
        nResult = rc != 0 ? kReadError : delivered < nSize ? kReadShort : kReadOk;
    }
};

bool CKorvoBlockFileReader::BeginCall(CHeldCall& call, uint64_t bytes, const std::function<void()>& body)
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
    theLogManager.Log("CKorvoBlockFileReader: %s (%s)", why.c_str(), _szFileName.c_str());
    SetFailure(why);
    return false;
}

bool CKorvoBlockFileReader::CallFile(const char* what, std::function<void(FileReader&)> body)
{
    if (IsCancelled()) {
        SetFailure("cancelled");
        return false;
    }
    CHeldCall call;
    // The file reader's buffer, at its largest. The call holds the file: a call left running closes it as it ends.
    if (!BeginCall(call, kBlockSize8MB, [file = _file, body = std::move(body)] { body(*file); }))
        return false;
    {
        std::unique_lock hold(_pWake->lock);
        call.Wait(hold, [this] { return IsCancelled(); });
    }
    if (call.EndOrLeave())
        return true;
    theLogManager.Log("CKorvoBlockFileReader: the %s of %s has not returned at the cancel: left to end on its own", what,
                      _szFileName.c_str());
    SetFailure(std::string("the ") + what + " did not return");
    _file = std::make_shared<FileReader>();
    return false;
}

void CKorvoBlockFileReader::Cancel()
{
    CKorvoBlockReader::Cancel();
    _pWake->Notify();
}

bool CKorvoBlockFileReader::StartRead(uint64_t offset)
{
    if (IsCancelled()) {
        SetFailure("cancelled");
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
        SetFailure("no memory for a block of " + std::to_string(_nBlockSize) + " bytes");
        return false;
    }
    auto job = std::make_shared<BlockRead>();
    job->pFile = _file;
    job->pBuffer = std::move(buffer);
    job->nOffset = offset;
    job->nSize = _nBlockSize;
    InFlight read{job, {}};
    if (!BeginCall(read.call, uint64_t{_nBlockSize} + _file->GetMaxRead(), [job] { job->Read(); })) {
        KeepSpare(std::move(job->pBuffer));
        return false;
    }
    _reads.push_back(std::move(read));
    return true;
}

void CKorvoBlockFileReader::KeepSpare(platform::PageBuffer buffer)
{
    if (buffer)
        _spareBuffers.push_back(std::move(buffer));
}

void CKorvoBlockFileReader::ReadAhead()
{
    uint64_t next = _reads.empty() ? _nReadPos : _reads.back().pRead->nOffset + _nBlockSize;
    while (_reads.size() < kReadAhead && next < _nDataEnd && _nDataEnd - next >= _nBlockSize) {
        if (!_reads.empty() && !(IsAligned(*_file, next) && IsAligned(*_file, _reads.back().pRead->nOffset)))
            break;
        if (!StartRead(next))
            break;
        next += _nBlockSize;
    }
}

void CKorvoBlockFileReader::LeaveReads()
{
    bool left = false;
    for (InFlight& read : _reads) {
        if (read.call.EndOrLeave()) {
            KeepSpare(std::move(read.pRead->pBuffer));
            continue;
        }
        theLogManager.Log("CKorvoBlockFileReader: the read at 0x%llX of %s has not returned %s: left to end on its own",
                          static_cast<unsigned long long>(read.pRead->nOffset), _szFileName.c_str(),
                          IsCancelled() ? "at the cancel" : "within the close's wait");
        if (!left)
            SetFailure("the read at offset " + std::to_string(read.pRead->nOffset) + " did not return");
        left = true;
    }
    _reads.clear();
    // The reads left running own the file they read; the last to end closes it.
    if (left)
        _file = std::make_shared<FileReader>();
}

std::shared_ptr<CKorvoBlockFileReader::BlockRead> CKorvoBlockFileReader::EndOldestRead(Deadline until)
{
    if (_reads.empty())
        return nullptr;
    InFlight& oldest = _reads.front();
    {
        std::unique_lock hold(_pWake->lock);
        oldest.call.Wait(
            hold, [this] { return IsCancelled(); }, until);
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

bool CKorvoBlockFileReader::EndReads(std::optional<uint32_t> ms)
{
    Deadline until;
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

uint64_t CKorvoBlockFileReader::WholeBlocksEnd(uint64_t fileSize) const
{
    if (fileSize <= kHeaderArea)
        return kHeaderArea;
    return kHeaderArea + (fileSize - kHeaderArea) / _nBlockSize * _nBlockSize;
}

CKorvoBlockFileReader::Look CKorvoBlockFileReader::LookAtFile(bool probeWriter)
{
    Look look;
    if (!EndReads())
        return look;
    struct Seen {
        bool held = false;
        uint32_t info = 1;
        uint64_t essence = 0;
        uint64_t footer = 0;
        uint64_t size = 0;
    };
    const auto seen = std::make_shared<Seen>();
    // The writer is looked for first: a file let go before its size is read has its final size. The look walks
    // every process's descriptors, so it runs as the reads do, where a cancel ends the wait for it.
    if (!CallFile("look at the file", [seen, probeWriter, name = _szFileName](FileReader& file) {
            seen->held = probeWriter && platform::File::IsOpenForWriting(name);
            file.DiscardBuffer();
            if (!seen->held)
                seen->info = file.GetFileInfo(&seen->essence, &seen->footer);
            seen->size = file.GetFileSize();
        }))
        return look;
    look.held = seen->held;
    const uint64_t whole = WholeBlocksEnd(seen->size);
    if (look.held) {
        // The first block counts once the writer has begun the second.
        const uint64_t heldBack = uint64_t{kHeldBack} * _nBlockSize;
        look.end = whole - kHeaderArea > heldBack      ? whole - heldBack
                   : whole > kHeaderArea + _nBlockSize ? kHeaderArea + _nBlockSize
                                                       : kHeaderArea;
    } else if (seen->info == 0 && seen->essence > 0) {
        // A writer that finished names its essence in the header; the footer after it is no block.
        look.footer = true;
        look.end = kHeaderArea + seen->essence / _nBlockSize * _nBlockSize;
    } else if (seen->footer > kHeaderArea) {
        look.footer = true;
        look.end = WholeBlocksEnd(seen->footer);
    } else {
        // Without a footer the last whole block may have its room and not its bytes (a writer killed as it wrote
        // it): it counts only when the file goes on past it, as the file's other readers hold it.
        look.end = whole > kHeaderArea && seen->size == whole ? whole - _nBlockSize : whole;
    }
    return look;
}

bool CKorvoBlockFileReader::HoldsWhatItDeclares()
{
    const CMXF_Parvex_ClipInfo& info = *_pClipInfo;
    const uint32_t end = _pBlockData && _pBlockData->IsValid() ? _pBlockData->GetEndField() : info._nIn;
    if (info._nOut <= info._nIn || end >= info._nOut)
        return true;
    const uint32_t perFrame = ((info._nVideoFormat >> 24) & 0xF) < 6 ? 2 : 1;
    const std::string text = "the recording ended without its footer: its header declares " +
                             std::to_string((info._nOut - info._nIn) / perFrame) + " frames, " +
                             std::to_string(end > info._nIn ? (end - info._nIn) / perFrame : 0) + " can be read";
    theLogManager.Log("CKorvoBlockFileReader: %s (%s)", text.c_str(), _szFileName.c_str());
    SetFailure(text);
    return false;
}

int CKorvoBlockFileReader::Open(const std::string& fileName)
{
    // A cancel that came before is kept: the caller may cancel a reader that has not opened yet.
    CloseFile();
    _nRefused = 0;
    _szFileName = fileName;
    struct Opened {
        uint32_t open = 1;
        int32_t header = -1;
        int indexed = 0;
        uint64_t size = 0;
    };
    const auto opened = std::make_shared<Opened>();
    _pClipInfo = std::make_shared<CMXF_Parvex_ClipInfo>();
    if (!CallFile("open", [opened, fileName, info = _pClipInfo](FileReader& file) {
            opened->open = file.Open(fileName);
            if (opened->open != 0)
                return;
            opened->header = file.GetHeaderData(info.get(), 1, &opened->indexed);
            opened->size = file.GetFileSize();
        }))
        return 1;
    if (opened->open != 0)
        return 1;
    if (opened->header != 0) {
        theLogManager.Log("CKorvoBlockFileReader::OpenBlockSrc - header not readable [%d] !", opened->header);
        CloseFile();
        return 2;
    }
    _bIndexed = opened->indexed != 0;
    // Only the block sizes the system writes: the size also sizes the buffer.
    const uint32_t size = _pClipInfo->_nBlockSize;
    const uint32_t type = _pClipInfo->_nBlockType;
    const bool known = (type == 1 && size == kBlockSize2MB) ||
                       ((type == 2 || type == 3) && (size == kBlockSize2MB || size == kBlockSize8MB));
    if (!known) {
        theLogManager.Log("CKorvoBlockFileReader::OpenBlockSrc - block size 0x%X of type %u not supported !", size,
                          type);
        CloseFile();
        return 2;
    }
    _nBlockSize = size;
    // Block buffers are filled whole before they are read, and used again block after block.
    _pBlockBuffer = platform::MakeBlockPageBuffer(_nBlockSize);
    if (!_pBlockBuffer) {
        CloseFile();
        return 2;
    }
    if (type == 1) {
        theLogManager.Log("CKorvoBlockFileReader::OpenBlockSrc - detected 2MB 2kTable Blocks !");
        _pBlockData = std::make_unique<CKorvo2kBlockData>();
    } else {
        theLogManager.Log("CKorvoBlockFileReader::OpenBlockSrc - detected %liMB BAVD Blocks !",
                          static_cast<long>(_nBlockSize >> 20));
        _pBlockData = std::make_unique<CKorvo8MBlockData>();
    }
    if (_bIndexed) {
        uint32_t first = 0;
        uint64_t offset = 0;
        _nDataEnd = LookAtFile(false).end;
        if (_nDataEnd == 0) {
            CloseFile();
            return 1;
        }
        if (_pClipInfo->GetBlockInfo(0, &first, &offset) != 0 || offset < kHeaderArea || offset >= _nDataEnd) {
            theLogManager.Log("CKorvoBlockFileReader::OpenBlockSrc - no first block in the index !");
            CloseFile();
            return 2;
        }
        _nReadPos = offset;
        return 0;
    }
    _nDataEnd = LookAtFile(true).end;
    if (_nDataEnd == 0) {
        CloseFile();
        return 1;
    }
    _nReadPos = kHeaderArea;
    return 0;
}

int CKorvoBlockFileReader::Close()
{
    CloseFile();
    // A reader opened again after a cancel reads afresh.
    _bCancelled = false;
    _cancelEvent.Reset();
    return 0;
}

void CKorvoBlockFileReader::CloseFile()
{
    if (EndReads(_nCloseWaitMs) && _file->IsOpen())
        _file->Close();
    _pBlockData.reset();
    _pBlockBuffer.reset();
    _spareBuffers.clear();
    _nDataEnd = 0;
    _nReadPos = 0;
    _bIndexed = false;
}

int CKorvoBlockFileReader::ReadBlockAt(uint64_t offset)
{
    if (offset < kHeaderArea || offset >= _nDataEnd || _nDataEnd - offset < _nBlockSize)
        return kReadEnd;
    // Reads ahead of other blocks end first: a search reads one block at a time.
    if (!_reads.empty() && _reads.front().pRead->nOffset != offset && !EndReads())
        return kReadError;
    if (_reads.empty() && !StartRead(offset))
        return kReadError;
    const std::shared_ptr<BlockRead> read = EndOldestRead(std::nullopt);
    if (!read)
        return kReadError;
    // A block that came in as the cancel did is not handed out: the reader fails from the cancel on.
    if (IsCancelled()) {
        KeepSpare(std::move(read->pBuffer));
        SetFailure("cancelled");
        return kReadError;
    }
    if (read->nResult != kReadOk) {
        KeepSpare(std::move(read->pBuffer));
        SetFailure(std::string(read->nResult == kReadShort ? "a short read" : "a failed read") + " at offset " +
                   std::to_string(offset));
        return read->nResult;
    }
    KeepSpare(std::move(_pBlockBuffer));
    _pBlockBuffer = std::move(read->pBuffer);
    _nReadPos = offset + _nBlockSize;
    if (_pBlockData->SetBlockData(_pBlockBuffer.get(), _nBlockSize) != kBlockDataOk) {
        SetFailure("the block at offset " + std::to_string(offset) + " is damaged");
        return kReadDamaged;
    }
    return kReadOk;
}

int CKorvoBlockFileReader::LoadNextBlock(uint32_t* elementsPerField)
{
    if (elementsPerField)
        *elementsPerField = 0;
    // A cancelled reader fails every read until Close, also once it has left its file to a read the disk holds;
    // its reads ahead still running are left.
    if (IsCancelled()) {
        LeaveReads();
        SetFailure("cancelled");
        return kReadError;
    }
    if (!_file->IsOpen() || !_pBlockData) {
        SetFailure("no file open");
        return kReadNotOpen;
    }
    if (_nReadPos >= _nDataEnd) {
        if (_bIndexed)
            return kReadEnd;
        // Followed for as long as a writer holds it, however long it takes: a writer that stops with the file open
        // is ended by the caller's stall watch or cancel, never taken for the end of the recording.
        for (;;) {
            const Look look = LookAtFile(true);
            // 0: the look did not run (cancelled, or too many reads left running).
            if (look.end == 0)
                return kReadError;
            if (look.end > _nDataEnd) {
                _nDataEnd = look.end;
                break;
            }
            if (!look.held)
                return look.footer || HoldsWhatItDeclares() ? kReadEnd : kReadError;
            if (_onGrowWait)
                _onGrowWait();
            if (!Sleep(_nGrowWaitMs)) {
                SetFailure("cancelled");
                return kReadError;
            }
        }
    }
    const int rc = ReadBlockAt(_nReadPos);
    // Only a reader going front to back reads ahead: a search's steps would drop what it read.
    if (rc == kReadOk)
        ReadAhead();
    if (rc == kReadOk && elementsPerField)
        *elementsPerField = _pBlockData->ElementsPerField();
    return rc;
}

int32_t CKorvoBlockFileReader::BackToFirstBlock(uint32_t* elementsPerField)
{
    uint32_t first = 0;
    uint64_t offset = kHeaderArea;
    if (_bIndexed)
        _pClipInfo->GetBlockInfo(0, &first, &offset);
    if (ReadBlockAt(offset) == kReadOk && elementsPerField)
        *elementsPerField = _pBlockData->ElementsPerField();
    return 0;
}

int32_t CKorvoBlockFileReader::StartFieldOffset(int32_t fields, uint32_t* elementsPerField)
{
    if (elementsPerField)
        *elementsPerField = 0;
    if (!_pBlockData)
        return 0;
    if (!_pBlockData->IsValid() && ReadNextBlock(elementsPerField) != kReadOk)
        return 0;
    const int64_t field = int64_t{_pBlockData->GetFirstField()} + fields;
    if (field < 0 || field > UINT32_MAX)
        return 0;
    return SetFirstField(static_cast<uint32_t>(field), elementsPerField);
}

int32_t CKorvoBlockFileReader::SetFirstField(uint32_t serverField, uint32_t* elementsPerField)
{
    if (elementsPerField)
        *elementsPerField = 0;
    if (!_pBlockData)
        return 0;
    if (_bIndexed) {
        int32_t n = -1;
        uint32_t first = 0;
        uint64_t offset = 0;
        _pClipInfo->GetBlockFromField(serverField, &n, &first, &offset);
        // Offset 0 is the index's "no such block": the file's header is no block.
        if (n < 0 || offset < kHeaderArea) {
            theLogManager.Log("CKorvoBlockFileReader::SetFirstField - Block %li NOT FOUND IN FILE !!!",
                              static_cast<long>(n));
            return BackToFirstBlock(elementsPerField);
        }
        if (ReadBlockAt(offset) != kReadOk) {
            theLogManager.Log("CKorvoBlockFileReader::SetFirstField - Block %li READ FAILED !!!", static_cast<long>(n));
            return BackToFirstBlock(elementsPerField);
        }
        const uint32_t perField = _pBlockData->ElementsPerField();
        if (elementsPerField)
            *elementsPerField = perField;
        return ElementOf(serverField, perField);
    }
    if (!_pBlockData->IsValid() && ReadNextBlock(elementsPerField) != kReadOk)
        return 0;
    // Blocks are contiguous: estimate the block from the current one's fields, then step to it.
    const uint64_t blocksEnd = (_nDataEnd - kHeaderArea) / _nBlockSize;
    int64_t k = static_cast<int64_t>((_nReadPos - kHeaderArea) / _nBlockSize) - 1;
    for (uint64_t steps = 0; steps <= blocksEnd + 1; ++steps) {
        const uint32_t perField = _pBlockData->ElementsPerField();
        if (elementsPerField)
            *elementsPerField = perField;
        const uint32_t first = _pBlockData->GetFirstField();
        const uint32_t end = _pBlockData->GetEndField();
        if (serverField >= first && serverField < end)
            return ElementOf(serverField, perField);
        const int64_t perBlock = std::max<int64_t>(end - first, 1);
        const int64_t estimate = steps == 0 ? (int64_t{serverField} - first) / perBlock : 0;
        const int64_t previous = k;
        k += estimate != 0 ? estimate : serverField >= end ? 1 : -1;
        // An estimate from a short last block may overshoot the file: it only moves within it.
        if (estimate != 0)
            k = std::clamp<int64_t>(k, 0, static_cast<int64_t>(blocksEnd) - 1);
        if (k == previous)
            k += serverField >= end ? 1 : -1;
        if (k < 0)
            return ElementOf(serverField, perField);
        if (static_cast<uint64_t>(k) >= blocksEnd) {
            theLogManager.Log("--- NOT Found Src Block !!");
            return 0;
        }
        if (ReadBlockAt(kHeaderArea + static_cast<uint64_t>(k) * _nBlockSize) != kReadOk) {
            theLogManager.Log("CKorvoBlockFileReader::SetFirstField - Block %li READ FAILED !!!", static_cast<long>(k));
            return BackToFirstBlock(elementsPerField);
        }
        theLogManager.Log("CKorvoBlockFileReader::SetFirstField - got block [%li, %li[",
                          static_cast<long>(_pBlockData->GetFirstField()),
                          static_cast<long>(_pBlockData->GetEndField()));
    }
    theLogManager.Log("--- NOT Found Src Block !!");
    return 0;
}
