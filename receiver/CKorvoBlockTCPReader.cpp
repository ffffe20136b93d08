/*
 * Receives fixed-size blocks from a TCP source with double buffering: a receive thread fills the
 * next buffer while the caller reads the current one. LoadNextBlock waits for each fill, swaps the
 * buffers and asks for the next. _fillLock and _fillWake carry the handshake: _bFillWanted,
 * _bFilled, _bStop, and the fill's byte count and code. _streamLock guards the stream, so Cancel
 * and StopThread can shut it down while a receive blocks. A stream that ends between blocks ends
 * the read quietly; one that ends inside a block records a failure cause. Each block's marker
 * picks which of two layout objects parses it.
 */
#include "receiver/CKorvoBlockTCPReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/CLogManager.h"
#include "rixclient/CSockStream.h"
#include "serverblock/ServerBlock.h"

CKorvoBlockTCPReader::CKorvoBlockTCPReader(uint32_t blockSize) : CKorvoBlockReader(blockSize) {}

CKorvoBlockTCPReader::~CKorvoBlockTCPReader()
{
    Close();
}

// Accepts "host", which takes kDefaultPort, or "host:port" with one to five digits in 1..65535.
// For example, "srv:8080" gives srv and 8080, while "srv:", ":80" and "srv:0" fail. The digit
// check keeps stoul from throwing.
bool CKorvoBlockTCPReader::ParseSource(const std::string& source, std::string* pHost, uint16_t* pPort)
{
    const size_t colon = source.find(':');
    *pHost = source.substr(0, colon);
    *pPort = kDefaultPort;
    if (colon == std::string::npos)
        return !pHost->empty();
    const std::string digits = source.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long port = std::stoul(digits);
    if (port == 0 || port > 65535)
        return false;
    *pPort = static_cast<uint16_t>(port);
    return !pHost->empty();
}

int CKorvoBlockTCPReader::Open(const std::string& source)
{
    // A reopen first stops any previous thread and frees its buffers before new ones are made.
    Close();
    // A cancel that came before Open stays: the reader is done. (A teardown may cancel an ingest still opening.)
    if (IsCancelled()) {
        SetFailure("cancelled");
        return 1;
    }
    _nRefused = 0;
    std::string host;
    uint16_t port = 0;
    if (!ParseSource(source, &host, &port)) {
        theLogManager.Log("CKorvoBlockTCPReader: bad source [%s]", source.c_str());
        return 1;
    }
    if (_nBlockSize != kBlockSize2MB && _nBlockSize != kBlockSize8MB) {
        theLogManager.Log("CKorvoBlockTCPReader: block size 0x%X not supported", _nBlockSize);
        return 1;
    }
    std::unique_ptr<CSockStream> stream;
    try {
        stream = std::make_unique<CSockStream>();
    } catch (int) {
        return 1;
    }
    if (stream->Connect(host, port) != 0)
        return 1;
    {
        // The stream is published under _streamLock so Cancel and StopThread can reach it from
        // other threads.
        std::lock_guard lock(_streamLock);
        _pStream = std::move(stream);
    }
    _bConnected = true;
    // The current block and the next, received while the current one is read.
    _pBlockBuffer = platform::MakeUnclearedPageBuffer(_nBlockSize);
    _pNextBuffer = platform::MakeUnclearedPageBuffer(_nBlockSize);
    if (!_pBlockBuffer || !_pNextBuffer) {
        theLogManager.Log("CKorvoBlockTCPReader: Block Buffer Allocation FAILURE !! [ VirtualAlloc returned NULL ]");
        Close();
        return -1;
    }
    // The layout is told by each block's own marker; the size only names the usual one.
    if (_nBlockSize == kBlockSize8MB) {
        theLogManager.Log("CKorvoBlockTCPReader: 8MB Blocks !!");
        // The other layout is kept ready; LoadNextBlock swaps to it when a block's marker calls
        // for that layout.
        _pBlockData = std::make_unique<CKorvo8MBlockData>();
        _pOtherLayout = std::make_unique<CKorvo2kBlockData>();
    } else {
        theLogManager.Log("CKorvoBlockTCPReader: 2MB Blocks !!");
        _pBlockData = std::make_unique<CKorvo2kBlockData>();
        _pOtherLayout = std::make_unique<CKorvo8MBlockData>();
    }
    {
        std::lock_guard lock(_fillLock);
        // The fill is already wanted when the thread starts, so the first block arrives without
        // waiting for the caller's first read.
        _bFillWanted = true;
        _bFilled = false;
        _bStop = false;
    }
    try {
        _receiveThread = std::thread(&CKorvoBlockTCPReader::ReceiveThread, this);
    } catch (const std::system_error&) {
        theLogManager.Log("CKorvoBlockTCPReader: FAILED to Start Receive Thread !!!");
        Close();
        return -1;
    }
    return 0;
}

void CKorvoBlockTCPReader::ReceiveThread()
{
    // The lock is held only while waiting and publishing. It is dropped during the receive so
    // StopThread can take it to set _bStop, then shut the stream down to wake a blocked Receive.
    std::unique_lock lock(_fillLock);
    for (;;) {
        _fillWake.wait(lock, [this] { return _bStop || _bFillWanted; });
        if (_bStop)
            return;
        _bFillWanted = false;
        // The buffer is taken under the lock. LoadNextBlock swaps buffers only after a fill is
        // published and before the next is wanted, so this pointer stays the next buffer for the
        // whole fill.
        uint8_t* buffer = _pNextBuffer.get();
        lock.unlock();
        uint32_t filled = 0;
        int rc = 0;
        while (filled < _nBlockSize) {
            uint32_t count = 0;
            // A cancel is seen between receives and yields code 3, which ends the fill short.
            rc = IsCancelled() ? 3 : Receive(buffer + filled, _nBlockSize - filled, &count);
            if (rc != 0)
                break;
            filled += count;
        }
        lock.lock();
        _nFilled = filled;
        _nFillCode = rc;
        _bFilled = true;
        _fillWake.notify_all();
        // A short fill ends the thread; LoadNextBlock then stops and joins it.
        if (filled != _nBlockSize)
            return;
    }
}

void CKorvoBlockTCPReader::StopThread()
{
    {
        std::lock_guard lock(_fillLock);
        _bStop = true;
    }
    _fillWake.notify_all();
    // A thread never started needs no wake-up or join. Otherwise, shutting the stream makes a
    // blocked Receive return, so the join does not wait on the network.
    if (!_receiveThread.joinable())
        return;
    {
        std::lock_guard lock(_streamLock);
        if (_pStream)
            _pStream->Shutdown();
    }
    _receiveThread.join();
}

int CKorvoBlockTCPReader::Close()
{
    // The thread is joined before the stream is closed and the buffers freed, since it writes into
    // _pNextBuffer.
    StopThread();
    {
        std::lock_guard lock(_streamLock);
        if (_pStream) {
            _pStream->Close();
            _pStream.reset();
        }
    }
    _bConnected = false;
    _pBlockData.reset();
    _pOtherLayout.reset();
    _pBlockBuffer.reset();
    _pNextBuffer.reset();
    return 0;
}

void CKorvoBlockTCPReader::Cancel()
{
    CKorvoBlockReader::Cancel();
    // Wakes a receive in progress; the socket is closed by the reader's own thread.
    std::lock_guard lock(_streamLock);
    if (_pStream)
        _pStream->Shutdown();
}

int CKorvoBlockTCPReader::LoadNextBlock(uint32_t* elementsPerField)
{
    if (elementsPerField)
        *elementsPerField = 0;
    if (!_bConnected || !_pBlockBuffer || !_receiveThread.joinable())
        return kReadNotConnected;
    _pBlockData->Clear();
    uint32_t filled = 0;
    int rc = 0;
    {
        std::unique_lock lock(_fillLock);
        // The thread ends every fill: with the block, or short when the stream ends, breaks or is cancelled.
        _fillWake.wait(lock, [this] { return _bFilled; });
        _bFilled = false;
        filled = _nFilled;
        rc = _nFillCode;
        // A cancelled reader hands out no block, not even one taken in before the cancel.
        if (IsCancelled() && filled == _nBlockSize) {
            filled = 0;
            rc = 3;
        }
        if (filled == _nBlockSize) {
            // The block received becomes the current one; the thread takes in the next in the other buffer.
            std::swap(_pBlockBuffer, _pNextBuffer);
            _bFillWanted = true;
            _fillWake.notify_all();
        }
    }
    if (filled != _nBlockSize) {
        if (rc != 0)
            theLogManager.Log("CKorvoBlockTCPReader: SockStream::Receive - DISCONNECTED ! [ 0x%08X ]", rc);
        // Clearing _bConnected makes later calls return kReadNotConnected instead of waiting for a
        // fill the ended thread will never publish.
        _bConnected = false;
        StopThread();
        {
            std::lock_guard lock(_streamLock);
            _pStream->Close();
        }
        // Logs the shortfall as a negative byte count; for example, 3 MB received of an 8 MB block
        // logs minus 5 MB.
        theLogManager.Log("CKorvoBlockTCPReader: SockStream::Receive - NOT ENOUGH DATA RECEIVED [%li B] !?!?",
                          static_cast<long>(int64_t{filled} - _nBlockSize));
        // A stream that ends between blocks has ended; one that ends inside a block broke.
        if (filled != 0 && !IsCancelled()) {
            const std::string cause = "an incomplete block of " + std::to_string(filled) + " bytes";
            theLogManager.Log("CKorvoBlockTCPReader: the stream broke inside a block: %s", cause.c_str());
            SetFailure(cause);
        }
        // kReadShort is returned either way; only a break inside a block, without a cancel,
        // records a failure cause.
        return kReadShort;
    }
    const uint8_t* buffer = _pBlockBuffer.get();
    // IsBavdBlock marks the 8 MB layout; when the current layout object disagrees, it is swapped
    // with the other. For example, a 2 MB reader that receives a BAVD block switches to
    // CKorvo8MBlockData.
    if (IsBavdBlock(buffer, _nBlockSize) != (dynamic_cast<CKorvo8MBlockData*>(_pBlockData.get()) != nullptr))
        std::swap(_pBlockData, _pOtherLayout);
    if (_pBlockData->SetBlockData(buffer, _nBlockSize) != kBlockDataOk) {
        theLogManager.Log("CKorvoBlockTCPReader: damaged block received");
        // The buffers were already swapped and the next fill requested, so a later read goes on
        // with the following block.
        return kReadDamaged;
    }
    if (elementsPerField)
        *elementsPerField = _pBlockData->ElementsPerField();
    return kReadOk;
}

int CKorvoBlockTCPReader::Receive(uint8_t* buffer, uint32_t length, uint32_t* pCount)
{
    if (!_pSourceStream)
        return _pStream->Receive(buffer, length, pCount);
    const int64_t n = _pSourceStream->Recv(buffer, length);
    *pCount = n > 0 ? static_cast<uint32_t>(n) : 0;
    // A Recv result of 0 or less maps to code 3 with no bytes, which ends the fill like a broken
    // stream.
    return n < 1 ? 3 : 0;
}

bool CKorvoBlockTCPReader::EnsureBlock(uint32_t* elementsPerField)
{
    if (!_pBlockData)
        return false;
    // A block is read only when the current one holds none yet.
    if (!_pBlockData->IsValid() && ReadNextBlock(elementsPerField) != kReadOk)
        return false;
    if (elementsPerField)
        *elementsPerField = _pBlockData->ElementsPerField();
    return true;
}

int32_t CKorvoBlockTCPReader::StartFieldOffset(int32_t fields, uint32_t* elementsPerField)
{
    if (elementsPerField)
        *elementsPerField = 0;
    if (!EnsureBlock(elementsPerField))
        return 0;
    theLogManager.Log("CKorvoBlockTCPReader::StartFieldOffset %li", static_cast<long>(fields));
    // Counts the offset in elements, then walks forward block by block. For example, 4 elements
    // per field and 30 fields give 120; with 100 elements in the current block, the start lies at
    // element 20 of the next.
    int64_t element = int64_t{fields} * _pBlockData->ElementsPerField();
    while (element >= _pBlockData->GetElementCount()) {
        theLogManager.Log("CKorvoBlockTCPReader::Startfieldoffset %li / %i", static_cast<long>(element),
                          _pBlockData->GetElementCount());
        element -= _pBlockData->GetElementCount();
        // A failed read returns 0, the same value as an offset at the block's start.
        if (ReadNextBlock(elementsPerField) != kReadOk)
            return 0;
    }
    // The stream cannot go back: a field before the block stays a negative element.
    return element < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                         : static_cast<int32_t>(element);
}

int32_t CKorvoBlockTCPReader::SetFirstField(uint32_t serverField, uint32_t* elementsPerField)
{
    return ReadForwardToField(serverField, elementsPerField);
}
