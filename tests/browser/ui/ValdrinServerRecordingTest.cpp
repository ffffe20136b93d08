// The README's server recording, double-clicked: a clip the browser ingested is played out to the simulator by tessan
// with libDornsend.so, its clip and clip table (which names no sequence, as a playout's) are served again by the
// rixsim program with --record, and the operator double-clicks it some seconds into its recording. The whole
// recording comes in, every picture and sample against the clip writer's, or the ingest is not complete; never
// complete at the length the clip had when it was double-clicked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QLineEdit>
#include <QTimer>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "browser/ui/ValdrinDialogs.h"
#include "outside/rix/CRixSimServer.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/browser/ServerClipGolden.h"
#include "tests/browser/ui/ValdrinUiKit.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

using namespace valdrintest;

namespace
{

// Ten seconds of IMX 50 in 8 MB blocks, about a block a second.
constexpr uint32_t kPictures = 250;

// The rixsim program serving a folder, one clip of it as a recording; stopped as its section in the README stops it.
class RecordingServer
{
public:
    RecordingServer(const fs::path& root, const std::string& clip) : _out(root.string() + ".out")
    {
        std::string program = KORVO_RIXSIM_PROGRAM, folder = root.string(), record = clip;
        char* argv[] = {program.data(),           const_cast<char*>("--root"), folder.data(),
                        const_cast<char*>("--port"), const_cast<char*>("0"),    const_cast<char*>("--gbe-port"),
                        const_cast<char*>("0"),      const_cast<char*>("--record"), record.data(),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        testsupport::WaitUntil([&] {
            // "rixsim: serving ... FTP on 127.0.0.1:PORT"
            const std::string text = browsertest::ReadText(_out);
            const size_t serving = text.find("rixsim: serving ");
            const size_t on = serving == std::string::npos ? serving : text.find(" FTP on ", serving);
            const size_t colon = on == std::string::npos ? on : text.find(':', on + 8);
            if (colon != std::string::npos && colon + 1 < text.size() && std::isdigit(text[colon + 1]))
                _port = std::stoi(text.substr(colon + 1));
            return _port != 0 || _pid <= 0 || waitpid(_pid, nullptr, WNOHANG) != 0;
        });
    }
    ~RecordingServer()
    {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    int Port() const { return _port; }

private:
    fs::path _out;
    pid_t _pid = -1;
    int _port = 0;
};

// A field of the clip table the server serves now, as the README reads it (curl); -1 when there is none.
int64_t ServedField(int port, const std::string& clip, const std::string& field)
{
    std::string name;
    for (char c : clip)
        name += c == ' ' ? std::string("%20") : std::string(1, c);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/" + name + ".XML";
    FILE* pipe = popen(("curl -s '" + url + "'").c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    for (char line[512]; std::fgets(line, sizeof line, pipe);)
        text += line;
    pclose(pipe);
    const std::string open = "<" + field + ">";
    const size_t at = text.find(open);
    if (at == std::string::npos || at + open.size() >= text.size() || !std::isdigit(text[at + open.size()]))
        return -1;
    return std::stoll(text.substr(at + open.size()));
}

class ValdrinServerRecording : public ValdrinUiTest
{
protected:
    void SetUp() override
    {
        folder = testsupport::TestRoot() / "server-recording" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder / "clips");
        fs::create_directories(folder / "rec");
        realingest::UseRealService(folder / "out");
    }
    void TearDown() override
    {
        frame.reset();
        realingest::ForgetRealService();
    }

    // The listed item whose text holds the name; empty when none does.
    std::string Listed(const std::string& name)
    {
        for (int i = 0; i < View().count(); ++i)
            if (const std::string text = View().item(i)->text().toStdString(); text.find(name) != std::string::npos)
                return text;
        return {};
    }

    fs::path folder;
};

TEST_F(ValdrinServerRecording, TheReadmesServerRecordingDoubleClickedSomeSecondsInComesInWholeOrNotComplete)
{
    parvexclip::ClipSpec spec = realingest::kClip;
    spec.nPictures = kPictures;
    parvexclip::ClipWriter clip(spec);
    ASSERT_TRUE(clip.WriteAll((folder / "clips" / "goal.mxf").string()));
    Start();
    View().Settings()._szCurrentFolder = (folder / "clips").string() + "/";
    View().Settings()._b24BitsAudio = true;
    View().Refresh();
    QTimer::singleShot(0, [] {});
    DoubleClick("goal.mxf");
    ASSERT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));

    // The README's playout of that ingest to the simulator, as the sender writes a server clip.
    auto playout = browsertest::StartSimulatorInUtc();
    ASSERT_TRUE(playout);
    const fs::path ingest = folder / "out" / "ingest-1";
    std::string composition = browsertest::ReadText(ingest / "composition.xml");
    const size_t compressor = composition.rfind('\n', composition.find("<compressor")) + 1;
    const std::string address = "ftp://Korvo:wqt@127.0.0.1:" + std::to_string(playout->FtpPort()) + "/110A";
    composition.insert(compressor, "<attribute category=\"_USER\" name=\"TGT-Mode\">RixFtp</attribute>\n"
                                   "<attribute category=\"_USER\" name=\"TGT-Address\">" + address + "</attribute>\n"
                                   "<attribute category=\"_USER\" name=\"TGT-LouthIdMain\">MYCLIP</attribute>\n"
                                   "<attribute category=\"_USER\" name=\"TGT-Serial\">4240</attribute>\n");
    std::ofstream(folder / "my-clip.xml") << composition;
    const std::string command = std::string(KORVO_TESSAN_PROGRAM) + " playout '" + (folder / "my-clip.xml").string() +
                                "' --media '" + ingest.string() + "' --plugin '" KORVO_DORNSEND_LIBRARY "' >'" +
                                (folder / "playout.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << browsertest::ReadText(folder / "playout.log");

    // The clip and its table, as they are on the server, served again as a recording.
    std::string name;
    for (const std::string& file : playout->Store().List("/"))
        if (file.ends_with(".CLP"))
            name = file.substr(0, file.size() - 4);
    ASSERT_FALSE(name.empty());
    for (const char* extension : {".CLP", ".XML"}) {
        const auto data = playout->Store().FileData("/" + name + extension);
        parvexclip::WriteFile(folder / "rec" / (name + extension), data.data(), data.size());
    }
    ASSERT_EQ(browsertest::ReadText(folder / "rec" / (name + ".XML")).find("<SEQ>"), std::string::npos);
    RecordingServer server(folder / "rec", name + ".CLP");
    ASSERT_NE(server.Port(), 0) << browsertest::ReadText(folder / "rec.out");

    // Some seconds in: a third of the clip is recorded, as its served table's OUT says.
    const int64_t in = ServedField(server.Port(), name, "IN");
    ASSERT_GE(in, 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ServedField(server.Port(), name, "OUT") >= in + 2 * kPictures / 3; }));
    // The operator's Src Rix FTP, the address and the port the recipe printed.
    answer = [&server](QDialog& dialog) {
        auto& ftp = dynamic_cast<CFTPSrvDlg&>(dialog);
        ftp.AddressEdit()->setText("127.0.0.1");
        ftp.PortEdit()->setText(QString::number(server.Port()));
        ftp.accept();
        return ftp.result();
    };
    frame->Action(kCmdSrcRixFtp)->trigger();
    answer = nullptr;
    const std::string item = Listed("MYCLIP");
    ASSERT_FALSE(item.empty()) << name;
    const int64_t outAtTheClick = ServedField(server.Port(), name, "OUT");
    ASSERT_LT(outAtTheClick, in + 2 * kPictures) << "the recording ended before the double-click";
    QTimer::singleShot(0, [] {});
    DoubleClick(item);

    ASSERT_EQ(sink.Messages().size(), 2u) << ::testing::PrintToString(sink.Messages());
    const Message box = sink.Messages().back();
    const fs::path media = folder / "out" / "ingest-2";
    const std::string result = realingest::ManifestResult(media);
    if (box.caption != "Success") {
        EXPECT_EQ(result.find("complete=\"1\""), std::string::npos) << box << result;
        EXPECT_NE(box.text.find('\n'), std::string::npos) << box;
        return;
    }
    EXPECT_EQ(box, (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
    EXPECT_NE(result.find("complete=\"1\" frames=\"" + std::to_string(kPictures) + "\""), std::string::npos) << result;
    realingest::ExpectMedia(clip, media, 0, kPictures);
}

}  // namespace
