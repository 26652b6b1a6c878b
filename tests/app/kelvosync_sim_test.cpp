// The whole program against the simulated world: kelvosync runs offscreen as its own process,
// with kelvo-sim's default world behind KELVOSYNC_VIRTUAL_PORTS, KELVOSYNC_SERVER_URL and
// KELVOSYNC_S3_ENDPOINT, and is watched through the lines it prints.
#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <map>

namespace {

// A child process whose output is read line by line.
class Child {
  public:
    Child(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
          const QString& dir) {
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.setProcessEnvironment(env);
        process_.setWorkingDirectory(dir);
        // Standard error joins standard output, so the waits and the log cover both.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
    }
    // A failed ASSERT leaves the test early; a child still running then is killed here and does
    // not outlive the test.
    ~Child() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool started() { return process_.waitForStarted(10000); }

    // The first line (from now on) that matches, or an empty text after timeout_ms.
    QString wait_line(const std::function<bool(const QString&)>& match, int timeout_ms = 30000) {
        // The limit is checked between rounds of reading, so a call can run over it by about the
        // 200 ms of one wait.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeout_ms) {
            while (process_.canReadLine()) {
                const QString line = QString::fromUtf8(process_.readLine()).trimmed();
                // Lines passed over are consumed and a later wait does not meet them again; they
                // can still be found through seen.
                seen_.append(line);
                if (match(line)) return line;
            }
            // Wakes up at least every 200 ms to look at the time. After the child has ended, whole
            // lines still in the buffer are read before the search gives up.
            if (!process_.waitForReadyRead(200) && process_.state() == QProcess::NotRunning) {
                if (!process_.canReadLine()) break;
            }
        }
        return {};
    }
    QString wait_prefix(const QString& prefix, int timeout_ms = 30000) {
        return wait_line([&](const QString& line) { return line.startsWith(prefix); }, timeout_ms);
    }
    // Call it only while the child runs: otherwise Qt reports process id 0, and kill with 0
    // reaches the test's own process group.
    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
    int finish(int timeout_ms = 15000) {
        // Negative results stand for endings without an exit code: -1 when the wait fails, as at
        // the time limit, and -2 after a crash.
        if (!process_.waitForFinished(timeout_ms)) return -1;
        // Adds the output no wait has read, so a search of seen or log after finish covers the
        // whole run. These lines are not trimmed, unlike those from wait_line.
        seen_.append(QString::fromUtf8(process_.readAll()).split('\n'));
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2;
    }
    const QStringList& seen() const { return seen_; }
    QString log() const { return seen_.join('\n'); }

  private:
    QProcess process_;
    QStringList seen_;
};

// Sends a POST with an empty JSON object, or a GET for any other method name, and blocks until the
// reply is finished. A failed request is not reported as such; the caller just gets whatever body
// there is, possibly none.
QByteArray http(const QString& method, const QString& url) {
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply =
        method == "POST" ? network.post(request, QByteArray("{}")) : network.get(request);
    // The reply arrives through events, so a local loop has to run until the finished signal ends
    // it.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

// Looks at one pixel in 49, which is enough to tell a drawn screen from a blank one: a width of
// 800 gives the 115 columns 0, 7, up to 798.
int distinct_colours(const QImage& image) {
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

// Gives a test its own folder, program copy and simulator, plus an environment that leads the
// program to that simulator. SetUp has to succeed before plugged or start_kelvosync is called,
// since both use addresses and paths it fills in.
class KelvosyncSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        // A copy of the program of its own: its single-instance lock is named after its path.
        program = home.filePath(program_name());
        // QFile::copy carries the permissions over, so the copy can be executed.
        ASSERT_TRUE(QFile::copy(program_binary(), program));
        sim = std::make_unique<Child>(
            KELVO_SIM_BINARY, QStringList{"--dir", home.filePath("sim")} + world_arguments(),
            QProcessEnvironment::systemEnvironment(), home.path());
        ASSERT_TRUE(sim->started());
        // The simulator announces its addresses in one JSON line. The match relies on "registry"
        // being the first key in it.
        const QString ready = sim->wait_prefix("{\"registry\"");
        ASSERT_FALSE(ready.isEmpty()) << sim->log().toStdString();
        const QJsonObject urls = QJsonDocument::fromJson(ready.toUtf8()).object();
        control = urls["control"].toString();
        // Starting from the system environment keeps settings such as PATH; the entries below are
        // added or replaced.
        env = QProcessEnvironment::systemEnvironment();
        env.insert("KELVOSYNC_VIRTUAL_PORTS", urls["registry"].toString());
        env.insert("KELVOSYNC_SERVER_URL", urls["server"].toString());
        env.insert("KELVOSYNC_S3_ENDPOINT", urls["s3"].toString());
        // Qt's offscreen platform needs no display and still renders the window for the
        // screenshot.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KELVOSYNC_SCREENSHOT", home.filePath("shot.png"));
        env.insert("XDG_STATE_HOME", home.filePath("state"));  // the log file
        ASSERT_TRUE(QDir(home.path()).mkpath("work"));
    }

    // SetUp calls these hooks, not a constructor, so the overrides of a derived fixture take
    // effect and home already exists when they run.
    virtual QString program_name() const { return "kelvosync"; }
    virtual QString program_binary() const { return KELVOSYNC_BINARY; }
    // Without: the default world.
    virtual QStringList world_arguments() { return {}; }

    // The virtual sensors that are plugged in: id -> port.
    std::map<QString, QString> plugged() {
        // The map sorts by id, so its first entry is the same sensor whatever order the simulator
        // lists them in.
        std::map<QString, QString> out;
        for (const auto& item : QJsonDocument::fromJson(http("GET", control + "/sensors"))
                                    .object()["sensors"]
                                    .toArray()) {
            const QJsonObject sensor = item.toObject();
            if (sensor["plugged"].toBool())
                out[sensor["id"].toString()] = sensor["port"].toString();
        }
        return out;
    }

    // Repeated calls start the same program path, so two of these processes compete for one lock.
    std::unique_ptr<Child> start_kelvosync() {
        return std::make_unique<Child>(program, QStringList{}, env, home.filePath("work"));
    }

    // Members are destroyed in reverse order: the simulator is stopped before its folder is
    // deleted.
    QTemporaryDir home;
    QString program;
    std::unique_ptr<Child> sim;
    QString control;
    QProcessEnvironment env;
};

TEST_F(KelvosyncSimTest, OneRowPerVirtualSensorAndUnpluggingRemovesIt) {
    const auto sensors = plugged();
    // With a single sensor, a program that shows just one row would pass unnoticed.
    ASSERT_GE(sensors.size(), 2u);
    auto app = start_kelvosync();
    ASSERT_TRUE(app->started());

    QSet<QString> ports;
    for (const auto& [id, port] : sensors) ports.insert(port);
    QSet<QString> rows;
    // Rows may come in any order. A port that does not belong keeps the sets unequal, so the test
    // then fails when the next wait runs out.
    while (rows != ports) {
        const QString line = app->wait_prefix("ROW+ ");
        ASSERT_FALSE(line.isEmpty()) << "rows " << rows.size() << " of " << ports.size() << "\n"
                                     << app->log().toStdString();
        // Cuts the five characters of "ROW+ " and keeps the port.
        rows.insert(line.mid(5));
    }
    // The notice may have passed while rows were being read, so the lines already seen are
    // searched first; only if it is missing there does the test wait up to five seconds more.
    ASSERT_FALSE(app->seen().filter("NOTICE hidden").isEmpty() &&
                 app->wait_prefix("NOTICE hidden", 5000).isEmpty());

    // SIGUSR1 requests the screenshot. The file is opened only after its path has been printed, as
    // it may not be complete before.
    app->signal(SIGUSR1);
    ASSERT_FALSE(app->wait_prefix("SCREENSHOT " + home.filePath("shot.png")).isEmpty())
        << app->log().toStdString();
    const QImage shot(home.filePath("shot.png"));
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.width(), 800);
    // An image of the right size could still be empty, so a minimum of different colours is
    // required as well.
    EXPECT_GT(distinct_colours(shot), 8);

    const auto& [id, port] = *sensors.begin();
    http("POST", control + "/sensors/" + id + "/unplug");
    // The whole line is compared, because a prefix would also accept a port whose name merely
    // begins the same way.
    EXPECT_FALSE(
        app->wait_line([&](const QString& line) { return line == "ROW- " + port; }).isEmpty())
        << app->log().toStdString();

    app->signal(SIGINT);
    EXPECT_EQ(app->finish(), 0) << app->log().toStdString();
    EXPECT_TRUE(app->seen().contains("INFO | MainApp:goodbye"));
}

TEST_F(KelvosyncSimTest, SecondInstanceShowsTheDuplicatePopupAndStartsNoDiscovery) {
    auto first = start_kelvosync();
    ASSERT_TRUE(first->started());
    // A first row shows that the first instance is past its startup and its lock check, so the
    // second cannot win the race for the lock.
    ASSERT_FALSE(first->wait_prefix("ROW+ ").isEmpty()) << first->log().toStdString();

    auto second = start_kelvosync();
    ASSERT_TRUE(second->started());
    EXPECT_FALSE(second->wait_prefix("ISSINGLETON:False").isEmpty()) << second->log().toStdString();
    EXPECT_FALSE(second->wait_prefix("POPUP Duplicate KelvoSync [Exit]").isEmpty())
        << second->log().toStdString();
    // Well past the time the first instance needed for its first row.
    second->wait_prefix("never printed", 2000);
    // The wait just before is expected to find nothing; it serves to collect two seconds of
    // output, which the checks below search for signs of discovery.
    const QString log = second->log();
    EXPECT_FALSE(log.contains("send ping")) << log.toStdString();
    EXPECT_FALSE(log.contains("Launching")) << log.toStdString();
    EXPECT_FALSE(log.contains("ROW+")) << log.toStdString();
    // Here the second instance is ended by a signal and returns 0; with --json it ends by itself,
    // and a later test expects 3.
    second->signal(SIGTERM);
    EXPECT_EQ(second->finish(), 0);
    // Its last word: nothing held (it never started a worker).
    EXPECT_TRUE(second->seen().contains("INFO | main:Permits in use at exit: 0"))
        << second->log().toStdString();
    first->signal(SIGTERM);
    EXPECT_EQ(first->finish(), 0);
}

// A short run of the program that ends by itself: exit code and everything it printed.
std::pair<int, QString> run_to_end(const QString& program, const QStringList& arguments,
                                   const QProcessEnvironment& env, const QString& dir) {
    Child child(program, arguments, env, dir);
    // The code -3 differs from finish's -1 and -2, so a failed comparison shows whether the
    // program did not start, did not end in time or crashed.
    if (!child.started()) return {-3, {}};
    const int code = child.finish(30000);
    return {code, child.log()};
}

// The world's secrets: every access key, secret key, session token and password in it.
QStringList world_secrets() {
    // Reads the secrets from the simulator's own description of its default world, so the test
    // needs no second list of them.
    QProcess sim;
    sim.start(KELVO_SIM_BINARY, {"--print-default-world"});
    sim.waitForFinished(10000);
    QStringList secrets;
    // The lambda calls itself for nested values, which takes a std::function variable that it can
    // capture by reference.
    std::function<void(const QJsonValue&, const QString&)> collect = [&](const QJsonValue& value,
                                                                         const QString& key) {
        if (value.isObject()) {
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it) collect(it.value(), it.key());
        } else if (value.isArray()) {
            // Items keep the key of their array, so texts in a list under "password" are collected
            // too.
            for (const auto& item : value.toArray()) collect(item, key);
        } else if (value.isString() && value.toString().size() >= 6 &&
                   QStringList{"accesskey", "secretkey", "sessiontoken", "password"}.contains(
                       key)) {
            // Texts shorter than six characters are left out, since they could turn up in a bundle
            // by chance.
            secrets.append(value.toString());
        }
    };
    collect(QJsonDocument::fromJson(sim.readAllStandardOutput()).object(), {});
    return secrets;
}

TEST_F(KelvosyncSimTest, HelpVersionAndWrongOptionsAnswerWithoutTheLock) {
    auto first = start_kelvosync();
    ASSERT_TRUE(first->started());
    // The lock must be taken before the short runs begin; otherwise they would not show that they
    // answer without it.
    ASSERT_FALSE(first->wait_prefix("ISSINGLETON:True").isEmpty()) << first->log().toStdString();

    // Both the exit code and a piece of the output are compared: 0 for an answered request, 2 for
    // wrong usage.
    const struct {
        QStringList args;
        int code;
        QString says;
    } cases[] = {
        {{"--version"}, 0, "kelvosync 5.1.14"},
        {{"--help"}, 0, "KELVOSYNC_SERVER_URL"},
        {{"--json", "--bogus"}, 2, "usage: kelvosync"},
        {{"--support-bundle"}, 2, "--support-bundle needs a FILE"},
    };
    for (const auto& c : cases) {
        const auto [code, out] = run_to_end(program, c.args, env, home.filePath("work"));
        EXPECT_EQ(code, c.code) << c.args.join(' ').toStdString() << "\n" << out.toStdString();
        EXPECT_TRUE(out.contains(c.says)) << out.toStdString();
        // The lock check prints ISSINGLETON with its result, so a run without that word did not
        // get as far as the check.
        EXPECT_FALSE(out.contains("ISSINGLETON")) << out.toStdString();
        EXPECT_FALSE(out.contains("Duplicate")) << out.toStdString();
    }
    first->signal(SIGTERM);
    EXPECT_EQ(first->finish(), 0);
}

// The station mode against the default world: each row's data goes from "unknown" through
// "kept" and "uploaded" to "erased"; a support bundle taken meanwhile holds its parts and none
// of the world's secrets; a second station ends with its own exit status.
TEST_F(KelvosyncSimTest, JsonLinesFollowEachSensorAndABundleHoldsNoSecret) {
    auto app = std::make_unique<Child>(program, QStringList{"--json"}, env, home.filePath("work"));
    ASSERT_TRUE(app->started());
    std::map<QString, QStringList> data;  // port -> data values in order, without repeats
    QString erased_port;
    // The loop ends with the first sensor that reaches "erased", whichever it is; the others may
    // still be under way.
    while (erased_port.isEmpty()) {
        // The 90 seconds apply to one event and start again with the next, so they do not limit
        // the whole sync.
        const QString line = app->wait_line(
            [](const QString& text) { return text.startsWith("{\"event\""); }, 90000);
        ASSERT_FALSE(line.isEmpty()) << app->log().toStdString();
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
        ASSERT_FALSE(event.isEmpty()) << line.toStdString();
        // Other events, such as popups, have no row fields and are skipped.
        if (event["event"] != "row") continue;
        for (const char* key : {"port", "serial", "owner", "progress", "status", "data"})
            ASSERT_TRUE(event.contains(key)) << key << " in " << line.toStdString();
        QStringList& seen = data[event["port"].toString()];
        const QString value = event["data"].toString();
        // Only neighbouring repeats are dropped: kept, kept, uploaded becomes kept, uploaded,
        // while a step back to an earlier value would stay visible.
        if (seen.isEmpty() || seen.last() != value) seen.append(value);
        if (value == "erased") erased_port = event["port"].toString();
    }
    // The full list is compared, so a skipped stage, an extra one or a wrong order fails.
    EXPECT_EQ(data[erased_port], (QStringList{"unknown", "kept", "uploaded", "erased"}))
        << data[erased_port].join(' ').toStdString();
    EXPECT_FALSE(app->log().contains("ROW ")) << "JSON lines replace the row lines";

    // A bundle while the station runs.
    const QString bundle = home.filePath("bundle.tar.gz");
    // The bundle run gets the station's environment, because XDG_STATE_HOME leads it to the log
    // the station is writing.
    const auto [code, out] =
        run_to_end(program, {"--support-bundle", bundle}, env, home.filePath("work"));
    ASSERT_EQ(code, 0) << out.toStdString();
    EXPECT_FALSE(out.contains("ISSINGLETON")) << out.toStdString();
    QProcess tar;
    // Unpacking with the system's tar also shows that the bundle is a regular gzip archive.
    tar.start("tar", {"-xzf", bundle, "-C", home.path()});
    ASSERT_TRUE(tar.waitForFinished(10000));
    ASSERT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().toStdString();
    const QDir parts(home.filePath("kelvosync-support"));
    for (const char* part :
         {"version.txt", "logs/kelvosync.log", "ports.txt", "rows.txt", "uploads.json"})
        EXPECT_TRUE(QFile::exists(parts.filePath(part))) << part;
    // A file that cannot be opened reads as empty text, which makes the content checks below fail.
    auto read = [&](const QString& name) {
        QFile file(parts.filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    EXPECT_TRUE(read("rows.txt").contains("ROW " + erased_port + " | "))
        << read("rows.txt").toStdString();
    EXPECT_TRUE(read("rows.txt").contains("| data erased")) << read("rows.txt").toStdString();
    EXPECT_TRUE(read("ports.txt").contains(erased_port)) << read("ports.txt").toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(read("uploads.json").toUtf8()).isArray());
    EXPECT_TRUE(read("version.txt").startsWith("kelvosync 5.1.14\n"));
    EXPECT_TRUE(read("logs/kelvosync.log").contains("erase \"")) << "the sync is in the log";

    const QStringList secrets = world_secrets();
    // With an empty list the search below would pass without having looked for anything.
    ASSERT_GE(secrets.size(), 3) << "access key, secret key, passwords";
    QString everything;
    for (const QString& name :
         QStringList{"version.txt", "logs/kelvosync.log", "ports.txt", "rows.txt", "uploads.json"})
        everything += read(name);
    // Missing files would hold no secrets either; the content checks above make sure there is real
    // text to search.
    for (const QString& secret : secrets)
        EXPECT_FALSE(everything.contains(secret)) << "the bundle holds " << secret.toStdString();

    // A second station cannot run beside the first and says so.
    const auto [second_code, second_out] =
        run_to_end(program, {"--json"}, env, home.filePath("work"));
    // This run gets no signal: with --json a second station has to report the popup as an event
    // and end by itself with status 3.
    EXPECT_EQ(second_code, 3) << second_out.toStdString();
    EXPECT_TRUE(
        second_out.contains(R"({"event":"popup","title":"Duplicate KelvoSync","button":"Exit"})"))
        << second_out.toStdString();

    app->signal(SIGTERM);
    EXPECT_EQ(app->finish(), 0) << app->log().toStdString();
}

// Ten third-generation sensors, each kept busy by the program's stand-in worker, one
// exchange after another.
class BusySensorsTest : public KelvosyncSimTest {
  protected:
    // The name becomes part of the path that names the lock, so this program does not share one
    // with kelvosync.
    QString program_name() const override { return "kelvosync_busy"; }
    QString program_binary() const override { return KELVOSYNC_BUSY_WORKERS_BINARY; }
    QStringList world_arguments() override {
        QJsonArray sensors;
        for (int i = 0; i < 10; ++i) {
            // The last part of the address is i + 16 as two hexadecimal digits: sensor 0 ends in
            // 10 and sensor 9 in 19, so no two are alike.
            sensors.append(QJsonObject{{"id", QString("busy%1").arg(i)},
                                       {"generation", 3},
                                       {"mac", QString("24:6f:28:00:00:%1").arg(i + 16, 2, 16)}});
        }
        const QString path = home.filePath("world.json");
        QFile file(path);
        // Without the file the simulator would start its default world, which the test's count of
        // ten sensors guards against.
        if (!file.open(QIODevice::WriteOnly)) return {};
        // The file is closed, and with that flushed, when this method returns, which is before
        // SetUp starts the simulator that reads it.
        file.write(QJsonDocument(QJsonObject{{"sensors", sensors}}).toJson());
        return {"--world", path};
    }
};

// Quitting while the workers are in the middle of their exchanges: the workers are asked to
// stop but not waited for; the process must end cleanly all the same (in the sanitizer
// build: without any report of memory used after it was freed).
TEST_F(BusySensorsTest, QuittingWhileTenSensorsAreMidExchangeEndsCleanly) {
    const auto sensors = plugged();
    ASSERT_EQ(sensors.size(), 10u);
    QSet<QString> ports;
    for (const auto& [id, port] : sensors) ports.insert(port);

    auto app = start_kelvosync();
    ASSERT_TRUE(app->started());
    QSet<QString> busy;
    while (busy != ports) {
        const QString line = app->wait_line(
            [](const QString& text) {
                // The space after "ROW" keeps out the "ROW+ " and "ROW- " lines, which tell of
                // rows coming and going.
                return text.startsWith("ROW ") && text.contains("| exchange ");
            },
            60000);
        ASSERT_FALSE(line.isEmpty()) << "busy " << busy.size() << " of 10\n"
                                     << app->log().toStdString();
        // Field 1 between spaces is the port: "ROW /dev/p1 | ..." gives "/dev/p1".
        busy.insert(line.section(' ', 1, 1));
    }

    app->signal(SIGTERM);
    // Ten busy workers get a longer limit than the usual 15 seconds.
    EXPECT_EQ(app->finish(60000), 0) << app->log().toStdString();
    const QString log = app->log();
    EXPECT_TRUE(app->seen().contains("INFO | MainApp:goodbye")) << log.toStdString();
    // Sanitizers write to standard error, which is part of this log; in a build without them the
    // words cannot come from a report.
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
        EXPECT_FALSE(log.contains(report)) << log.toStdString();
    // The single-instance lock file goes with the process.
    QString lockname = QFileInfo(program).canonicalFilePath();
    // The expected name is the real path with dashes for slashes: "/tmp/a/kelvosync_busy" gives
    // "-tmp-a-kelvosync_busy-.lock". The canonical path matters where the temporary folder is
    // reached through a link.
    lockname.replace('/', '-');
    EXPECT_FALSE(QFile::exists(QDir::temp().filePath(lockname + "-.lock")));
}

}  // namespace
