/*
 * Runs a scripted FTP control server on its own thread, one connection at a time: the constructor
 * binds a free port and starts Run, which hands each accepted connection to Serve until the
 * destructor sets _bStop. Serve splits the input into CR LF lines, journals each one and sends the
 * handler's reply or a fixed default. Handlers may call OpenPassive and then SendData or
 * ReceiveDataUntilClose within their own call.
 */
#include "tests/support/ScriptedFtpServer.h"

namespace testsupport
{

ScriptedFtpServer::ScriptedFtpServer(std::string welcome, Handler handler, const std::string& host)
    : _welcome(std::move(welcome)), _handler(std::move(handler)), _host(host)
{
    if (_listener.Listen(host, 0))
        _port = _listener.LocalPort();
    _thread = std::thread(&ScriptedFtpServer::Run, this);
}

ScriptedFtpServer::~ScriptedFtpServer()
{
    // Run and Serve test _bStop between waits of about 50 ms, so join returns once the current
    // wait or send ends.
    _bStop = true;
    _thread.join();
}

std::string ScriptedFtpServer::Address() const
{
    return "user:pass@" + _host + ":" + std::to_string(_port);
}

std::vector<std::string> ScriptedFtpServer::Commands() const
{
    std::lock_guard lock(_journalLock);
    return _commands;
}

std::vector<std::string> ScriptedFtpServer::CommandsAnsweredWithMoreBehind() const
{
    std::lock_guard lock(_journalLock);
    return _answeredWithMoreBehind;
}

void ScriptedFtpServer::Run()
{
    while (!_bStop) {
        platform::Socket control = _listener.Accept(50);
        if (!control.IsValid())
            continue;
        ++_connections;
        {
            std::lock_guard lock(_controlLock);
            // _pControl points at this local socket, so it is set and cleared under _controlLock;
            // a Reply from another thread either finishes first or sees null and returns false.
            _pControl = &control;
        }
        Serve(control);
        std::lock_guard lock(_controlLock);
        _pControl = nullptr;
    }
}

void ScriptedFtpServer::Serve(platform::Socket& control)
{
    // Reset for each connection, so a DropConnection from the last connection does not end this
    // one.
    _bDrop = false;
    if (_manner == Manner::CloseOnAccept)
        return;
    if (_manner == Manner::Drip) {
        // waited counts 50 ms per round, not measured time: with dripMs 2000, a "2" goes every 40
        // rounds. Bytes from the peer are read and dropped; its close or a failed send ends the
        // connection.
        for (uint32_t waited = 0; !_bStop;) {
            if (waited >= _dripMs) {
                if (!control.SendAll("2", 1, 1000))
                    return;
                waited = 0;
            }
            // A peer that gave up shows as readable (its end of the connection).
            if (control.WaitReadable(50) == 1) {
                char byte = 0;
                if (control.Recv(&byte, 1) <= 0)
                    return;
            }
            waited += 50;
        }
        return;
    }
    if (!_welcome.empty())
        control.SendAll(_welcome.data(), _welcome.size(), 5000);
    std::string pending;
    while (!_bStop) {
        size_t eol = pending.find("\r\n");
        if (eol == std::string::npos) {
            if (control.WaitReadable(50) != 1)
                continue;
            char buf[4096];
            int64_t n = control.Recv(buf, sizeof buf);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<size_t>(n));
            continue;
        }
        std::string command = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        {
            std::lock_guard lock(_journalLock);
            _commands.push_back(command);
        }
        std::optional<std::string> reply = _handler ? _handler(command, *this) : std::nullopt;
        // Checked after the handler, so a handler that called DropConnection has no reply sent.
        if (_bDrop)
            return;
        std::string verb = command.substr(0, command.find(' '));
        if (!reply) {
            if (verb == "USER")
                reply = "331 Password required.\r\n";
            else if (verb == "PASS")
                reply = "230 Logged in.\r\n";
            else if (verb == "TYPE" || verb == "NOOP")
                reply = "200 OK.\r\n";
            else if (verb == "REST")
                reply = "350 Restarting.\r\n";
            else if (verb == "CWD")
                reply = "250 Directory changed.\r\n";
            else if (verb == "PASV")
                reply = OpenPassive();
            else if (verb == "QUIT")
                reply = "221 Bye.\r\n";
            else
                reply = "500 Unknown command.\r\n";
        }
        // A further full line already buffered, or bytes readable at once, means the client sent
        // more before this reply went. An empty reply sends nothing, so a handler can answer
        // through Reply alone.
        if (!reply->empty() && (pending.find("\r\n") != std::string::npos || control.WaitReadable(0) == 1)) {
            std::lock_guard lock(_journalLock);
            _answeredWithMoreBehind.push_back(command);
        }
        if (!reply->empty() && !control.SendAll(reply->data(), reply->size(), 5000))
            return;
        if (verb == "QUIT")
            return;
    }
}

std::string ScriptedFtpServer::OpenPassive()
{
    if (!_dataListener.Listen(_host, 0, 1))
        return "425 No data port.\r\n";
    uint32_t a = platform::ResolveIPv4(_host).value_or(0);
    uint16_t p = _dataListener.LocalPort();
    return "227 Entering Passive Mode (" + std::to_string(a >> 24) + "," + std::to_string((a >> 16) & 0xFF) + "," +
           std::to_string((a >> 8) & 0xFF) + "," + std::to_string(a & 0xFF) + "," + std::to_string(p >> 8) + "," +
           std::to_string(p & 0xFF) + ").\r\n";
}

bool ScriptedFtpServer::SendDataAndClose(const std::string& bytes)
{
    return SendData(bytes).IsValid();
}

platform::Socket ScriptedFtpServer::SendData(const std::string& bytes)
{
    platform::Socket data = _dataListener.Accept(5000);
    // Closed after one accept, so each PASV serves a single data connection.
    _dataListener.Close();
    if (data.IsValid() && !data.SendAll(bytes.data(), bytes.size(), 5000))
        data.Close();
    return data;
}

bool ScriptedFtpServer::Reply(const std::string& bytes)
{
    std::lock_guard lock(_controlLock);
    return _pControl && _pControl->SendAll(bytes.data(), bytes.size(), 5000);
}

std::string ScriptedFtpServer::ReceiveDataUntilClose()
{
    platform::Socket data = _dataListener.Accept(5000);
    _dataListener.Close();
    std::string bytes;
    char buf[65536];
    // Reads until the client closes, a read fails, or 5 s pass with nothing to read; with no data
    // connection the result is empty.
    while (data.IsValid() && data.WaitReadable(5000) == 1) {
        int64_t n = data.Recv(buf, sizeof buf);
        if (n <= 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

}  // namespace testsupport
