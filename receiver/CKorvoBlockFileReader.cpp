#include "receiver/CKorvoBlockFileReader.h"

#include <utility>

#include "common/CLogManager.h"
#include "parvex/ParvexLayout.h"
#include "reading/parvex/ParvexWrittenBlocks.h"
#include "serverblock/CBlockData.h"
#include "serverblock/ServerBlock.h"

namespace
{
constexpr uint64_t kHeaderArea = parvex::kHeaderAreaSize;  // blocks follow the file's header area
}  // namespace

CKorvoBlockFileReader::CKorvoBlockFileReader()
    : CKorvoBlockReader(kBlockSize2MB),
      _reads([this] { return IsCancelled(); }, [this](const std::string& text) { SetFailure(text); }),
      _follow(
          _reads, [this](uint32_t ms) { return Sleep(ms); }, [this](const std::string& text) { SetFailure(text); }),
      _search([this](uint64_t offset) { return ReadBlockAt(offset); })
{
}

CKorvoBlockFileReader::~CKorvoBlockFileReader()
{
    Close();
}

void CKorvoBlockFileReader::Cancel()
{
    CKorvoBlockReader::Cancel();
    _reads.Wake();
}

int CKorvoBlockFileReader::Open(const std::string& fileName)
{
    // A cancel that came before is kept: the caller may cancel a reader that has not opened yet.
    CloseFile();
    _nRefused = 0;
    _reads.SetName(fileName);
    struct Opened {
        uint32_t open = 1;
        int32_t header = -1;
        int indexed = 0;
        uint64_t size = 0;
    };
    const auto opened = std::make_shared<Opened>();
    _pClipInfo = std::make_shared<CMXF_Parvex_ClipInfo>();
    if (!_reads.Call("open", [opened, fileName, info = _pClipInfo](CKorvoBlockReadAhead::File& file) {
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
    _reads.SetBlockSize(size);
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
    if (const std::unique_ptr<CBlockData> kind = CreateBlockData(type == 1 ? 1 : 2, _nBlockSize)) {
        _nTableOffset = kind->GetTableOffset();
        _nTableSize = kind->GetTableSize();
    }
    _follow.SetTable(_nTableOffset, _nTableSize);
    _follow.Restart();
    if (_bIndexed) {
        _nDataEnd = _follow.LookAtFile(false, kHeaderArea).end;
        if (_nDataEnd == 0) {
            CloseFile();
            return 1;
        }
        _nReadPos = CKorvoBlockSearch::FirstIndexedBlock(*_pClipInfo, _nDataEnd);
        if (_nReadPos == 0) {
            theLogManager.Log("CKorvoBlockFileReader::OpenBlockSrc - no first block in the index !");
            CloseFile();
            return 2;
        }
        return 0;
    }
    // A file without its footer may be recorded where no writer is seen: read as one that is, until its growth
    // says otherwise.
    _nDataEnd = _follow.LookAtFile(true, kHeaderArea).followed;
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
    _reads.Close(_nCloseWaitMs);
    _pBlockData.reset();
    _pBlockBuffer.reset();
    _nDataEnd = 0;
    _nReadPos = 0;
    _nReadEndField = 0;
    _bIndexed = false;
}

int CKorvoBlockFileReader::ReadBlockAt(uint64_t offset)
{
    if (offset < kHeaderArea || offset >= _nDataEnd || _nDataEnd - offset < _nBlockSize)
        return kReadEnd;
    switch (_reads.Read(offset, &_pBlockBuffer)) {
        case CKorvoBlockReadAhead::Result::kOk:
            break;
        case CKorvoBlockReadAhead::Result::kShort:
            // A share's client that keeps the file's size ends a read there until it looks again, past what a look
            // at the file showed before: a recording's block is then not there yet.
            if (!_bIndexed)
                return kReadNotWritten;
            SetFailure("the file ends short of what its header names: a short read at offset " +
                       std::to_string(offset));
            return kReadShort;
        case CKorvoBlockReadAhead::Result::kFailed:
            return kReadError;
    }
    _nReadPos = offset + _nBlockSize;
    if (_pBlockData->SetBlockData(_pBlockBuffer.get(), _nBlockSize) == kBlockDataOk) {
        if (_bIndexed || IsWrittenWhole()) {
            _nReadEndField = _pBlockData->GetEndField();
            return kReadOk;
        }
        _pBlockData->Clear();
        return kReadNotWritten;
    }
    // A table of zeros in a file still open to its recorder is room not filled yet; one with bytes is damage.
    if (!_bIndexed && _nTableSize != 0 && _nTableOffset + _nTableSize <= _nBlockSize &&
        parvex::IsAllZero(_pBlockBuffer.get() + _nTableOffset, _nTableSize))
        return kReadNotWritten;
    SetFailure("the block at offset " + std::to_string(offset) + " is damaged");
    return kReadDamaged;
}

bool CKorvoBlockFileReader::IsWrittenWhole() const
{
    const int32_t count = _pBlockData->GetElementCount();
    uint32_t size = 0;
    const uint8_t* picture = parvex::FurthestPicture(
        count > 0 ? static_cast<uint32_t>(count) : 0,
        [this](uint32_t i, uint32_t* bytes) {
            int32_t found = 0;
            const uint8_t* at = _pBlockData->GetVideo(static_cast<int32_t>(i), &found);
            *bytes = found > 0 ? static_cast<uint32_t>(found) : 0;
            return at;
        },
        &size);
    return !picture || !parvex::IsAllZero(picture, size);
}

int CKorvoBlockFileReader::LoadNextBlock(uint32_t* elementsPerField)
{
    if (elementsPerField)
        *elementsPerField = 0;
    // A cancelled reader fails every read until Close, also once it has left its file to a read the disk holds;
    // its reads ahead still running are left.
    if (IsCancelled()) {
        _reads.LeaveReads();
        SetFailure("cancelled");
        return kReadError;
    }
    if (!_reads.GetFile().IsOpen() || !_pBlockData) {
        SetFailure("no file open");
        return kReadNotOpen;
    }
    for (;;) {
        if (_nReadPos >= _nDataEnd) {
            if (_bIndexed)
                return kReadEnd;
            const auto shortOfDeclared = [this] { return _follow.IsShortOfDeclared(*_pClipInfo, _nReadEndField); };
            switch (_follow.Grow(&_nDataEnd, shortOfDeclared)) {
                case CKorvoRecordingFollow::Growth::kGrown:
                    break;
                case CKorvoRecordingFollow::Growth::kEnded:
                    return kReadEnd;
                case CKorvoRecordingFollow::Growth::kEndedWithoutFooter:
                    return _follow.HoldsWhatItDeclares(*_pClipInfo, _nReadEndField) ? kReadEnd : kReadError;
                case CKorvoRecordingFollow::Growth::kFailed:
                    return kReadError;
            }
        }
        const uint64_t offset = _nReadPos;
        const int rc = ReadBlockAt(offset);
        if (rc == kReadNotWritten) {
            // The recorder has not filled this block yet: the file ends before it until more is written.
            _follow.NotWrittenAt(offset);
            _nReadPos = offset;
            _nDataEnd = offset;
            continue;
        }
        // Only a reader going front to back reads ahead: a search's steps would drop what it read.
        if (rc == kReadOk)
            _reads.ReadAhead(_nReadPos, _nDataEnd);
        if (rc == kReadOk && elementsPerField)
            *elementsPerField = _pBlockData->ElementsPerField();
        return rc;
    }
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
    // Steps start from a block read.
    if (!_bIndexed && !_pBlockData->IsValid() && ReadNextBlock(elementsPerField) != kReadOk)
        return 0;
    const CKorvoBlockSearch::File file{*_pBlockData, *_pClipInfo, _bIndexed, _nBlockSize, _nDataEnd, _nReadPos};
    if (!_search.Find(file, serverField, elementsPerField))
        return 0;
    return ElementOf(serverField, _pBlockData->ElementsPerField());
}
