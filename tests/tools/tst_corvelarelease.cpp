/*
 * Runs the release tool from the build directory as a child process on source trees made in a
 * fresh temporary directory. It checks the exit status, the messages and the mirror the tool
 * writes, then reads that mirror with the updater's own code: the plan compiler, the signature
 * check, the delta index and the patch applier. init() and cleanup() give every test and data row
 * its own empty directory. Helpers build the command line, gather files by relative path and read
 * the product ini through QSettings. makeSource() and makeEarlierReleases() record the expected
 * contents so they can be compared with what was published.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <zlib.h>

#include "app/configuration.h"
#include "crypto/checksigfunc.h"
#include "crypto/rsautils.h"
#include "fileops/delta/zstdpatch.h"
#include "plan/deltaindex.h"
#include "plan/filespecifications.h"
#include "plan/makedownloadreplacelistfunc.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/treesnapshot.h"

namespace {

// The client type given to every build; the mirror's file names, such as client_linux_amd64.ini,
// derive from it.
const QString type = QStringLiteral("client_linux_amd64");
// The lines the tool adds when this build's updater embeds keys other than the development ones.
const QString rsaKeyNote = QStringLiteral(
    "corvela-release: warning: the signing key is not the public key built into this build's updater: only "
    "updaters built with the matching public key (-DCORVELA_PUBLIC_KEY_FILE) accept this release");
// Tests compare these notes with whole lines of standard error, so their text must match the
// tool's output exactly.
const QString ed25519Note = QStringLiteral(
    "corvela-release: warning: no --ed25519-key given, but this build's updater requires client_linux_amd64.ini.minisig: "
    "it refuses this release");

// status stays -1 when the tool did not finish normally, so any comparison with a real exit status
// fails.
struct Run
{
    int status = -1;
    QString out;
    QString err;
};

Run corvelaRelease(const QStringList& arguments)
{
    QProcess process;
    // Always the binary under bin/ in the build directory, the one initTestCase() checks for.
    process.start(TestPaths::buildDir() + QStringLiteral("/bin/corvela-release"), arguments);
    Run run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

QString developmentKey()
{
    return TestPaths::sourceDir() + QStringLiteral("/keys/dev-private.key");
}

// Decompresses a whole gzip file in 64 KiB chunks; it returns an empty array when the file cannot
// be opened or gzread reports an error.
QByteArray gunzip(const QString& path)
{
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return QByteArray();
    QByteArray data;
    char buffer[65536];
    int count = 0;
    while ((count = gzread(in, buffer, sizeof(buffer))) > 0)
        data.append(buffer, count);
    gzclose(in);
    // The loop ends at 0 on end of file or below 0 on error; only the error discards what was
    // read.
    return count < 0 ? QByteArray() : data;
}

// Relative path -> content of every file below root.
QMap<QString, QByteArray> filesOf(const QString& root)
{
    // TreeSnapshot marks directories with the value "dir"; every other entry is read as a file
    // relative to root.
    QMap<QString, QByteArray> files;
    const QMap<QString, QString> snapshot = TreeSnapshot::of(root);
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it)
        if (it.value() != QLatin1String("dir"))
            files.insert(it.key(), TestFiles::readFile(root + QLatin1Char('/') + it.key()));
    return files;
}

// The product ini as Qt's reader gives it: "section/key" -> value.
QMap<QString, QString> iniLines(const QString& iniPath)
{
    // QSettings joins the section and key with a slash, so a compressed manual appears as
    // "client/docs/manual.txt.gz".
    QMap<QString, QString> lines;
    QSettings ini(iniPath, QSettings::IniFormat);
    for (const QString& key : ini.allKeys())
        lines.insert(key, ini.value(key).toString());
    return lines;
}

QStringList deleteSection(const QString& iniPath)
{
    QSettings ini(iniPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("delete"));
    QStringList keys = ini.allKeys();
    // Sorted so that comparisons with expected lists do not depend on the order QSettings returns
    // keys in.
    keys.sort();
    return keys;
}

} // namespace

class TestCorvelaRelease : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void helpExplainsTheBuild();
    void badCommandLinesFail_data();
    void badCommandLinesFail();
    void buildErrorsLeaveNothingBehind_data();
    void buildErrorsLeaveNothingBehind();
    void releaseIsReadByTheUpdatersPlan();
    void compressionRuleSelectsFiles_data();
    void compressionRuleSelectsFiles();
    void compressedNameTakenStaysPlain();
    void sameSourceGivesSameRelease();
    void executablesTheRulesMissAreNamed_data();
    void executablesTheRulesMissAreNamed();
    void deleteSectionListsDisappearedFiles_data();
    void deleteSectionListsDisappearedFiles();
    void tamperedProductIniIsRefused();
    void tamperedFileIsRefused();
    void progressOnRequest();
    void deltasPatchPreviousReleases_data();
    void deltasPatchPreviousReleases();
    void deltasOnlyWhenWorthIt_data();
    void deltasOnlyWhenWorthIt();
    void secondSignatureIsMinisigns_data();
    void secondSignatureIsMinisigns();
    void noSecondSignatureWithoutEd25519Key();
    void badEd25519KeysFail_data();
    void badEd25519KeysFail();

private:
    QString path(const QString& name) const { return work->filePath(name); }
    void makeSource(const QString& root);
    void makeEarlierReleases();
    Run build(const QString& source, int version = 2, const QStringList& extra = {});
    // For version 2 this is mirror/2/client_linux_amd64.ini below the test's directory.
    QString iniPath(int version = 2) const
    {
        return path(QStringLiteral("mirror/%1/%2.ini").arg(version).arg(type));
    }

    // Created in init() and deleted in cleanup(), so each test function and data row starts in an
    // empty directory.
    QTemporaryDir* work = nullptr;
    // Set by makeSource(); the installed files must equal this map exactly.
    QMap<QString, QByteArray> sourceFiles;
    QMap<QString, QMap<QString, QByteArray>> releases; // "v0", "v1", "v2": their files
};

void TestCorvelaRelease::initTestCase()
{
    // Fails the whole suite at once with a clear message when the tool has not been built.
    QVERIFY2(QFileInfo(TestPaths::buildDir() + QStringLiteral("/bin/corvela-release")).isExecutable(),
             "corvela-release is not built");
    // Called once, before any test uses CheckSigFunc.
    crypt_init();
}

void TestCorvelaRelease::init()
{
    work = new QTemporaryDir;
    QVERIFY(work->isValid());
}

void TestCorvelaRelease::cleanup()
{
    delete work;
    work = nullptr;
}

// A client build with the names and contents that matter: subdirectories, an empty file, text
// that compresses, data that does not, and names with blanks, commas, "%", ";" and non-ASCII.
static QMap<QString, QByteArray> clientBuild()
{
    QMap<QString, QByteArray> files;
    // Exactly 50000 bytes: tamperedProductIniIsRefused looks for "::50000" in its line, and the
    // min-size:50000 rule selects it, so the threshold includes files of that size.
    files.insert("cv3client_linux_amd64", TestFiles::pattern(50000, 1));
    files.insert("cv3client_runscript.sh", "#!/bin/sh\nexec ./cv3client_linux_amd64 \"$@\"\n");
    files.insert("lib/libvoice.so.4", TestFiles::pattern(120000, 2));
    // 26 bytes repeated 3000 times, 78000 bytes of text, the one file the auto rule compresses.
    files.insert("docs/manual.txt", QByteArray("Press the button to talk.\n").repeated(3000));
    files.insert("sounds/effects/ring tone.wav", TestFiles::pattern(3000, 3));
    files.insert("empty.cfg", QByteArray());
    files.insert("names/a,b;c%41#d=e.txt", "odd name\n");
    files.insert(QString::fromUtf8("names/\xc3\xbc\xd0\xb6.txt"), "non-ASCII name\n");
    return files;
}

// Replaces sourceFiles with the client build and writes each file below root, creating its
// directories.
void TestCorvelaRelease::makeSource(const QString& root)
{
    sourceFiles = clientBuild();
    for (auto it = sourceFiles.cbegin(); it != sourceFiles.cend(); ++it)
        QVERIFY(TestFiles::writeFile(root + QLatin1Char('/') + it.key(), it.value()));
}

Run TestCorvelaRelease::build(const QString& source, int version, const QStringList& extra)
{
    // Options first, then any extra ones, and the source directory last.
    return corvelaRelease(QStringList { "build", "--type", type, "--version", QString::number(version), "--key",
                                        developmentKey(), "--out", path("mirror") }
                          + extra + QStringList { source });
}

void TestCorvelaRelease::helpExplainsTheBuild()
{
    const Run run = corvelaRelease({ "--help" });
    QCOMPARE(run.status, 0);
    // Each option, rule syntax and topic must appear in the help text on standard output.
    for (const char* text : { "--type", "--version", "--key", "--out", "--compress", "--previous", "--no-deltas",
                              "--progress", "min-size:N", "glob:", "delta.ini", "Exit status", "--ed25519-key",
                              "keygen PUBLIC SECRET", ".minisig" })
        QVERIFY2(run.out.contains(QLatin1String(text)), text);
}

void TestCorvelaRelease::badCommandLinesFail_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("complaint");
    // Every required option but no source directory; KEY and OUT are placeholders, and OUT is
    // replaced by the test's mirror path.
    const QStringList full { "build", "--type", type, "--version", "2", "--key", "KEY", "--out", "OUT" };
    QTest::newRow("no command") << QStringList {} << "no command given";
    QTest::newRow("unknown command") << QStringList { "publish", "SRC" } << "unknown command 'publish'";
    QTest::newRow("no source") << full << "no SOURCEDIR given";
    QTest::newRow("two sources") << full + QStringList { "SRC", "SRC" } << "one SOURCEDIR";
    QTest::newRow("no type") << QStringList { "build", "--version", "2", "--key", "KEY", "--out", "OUT", "SRC" }
                             << "--type is required";
    QTest::newRow("no key") << QStringList { "build", "--type", type, "--version", "2", "--out", "OUT", "SRC" }
                            << "--key is required";
    // Both a number with trailing letters and zero count as not a positive integer.
    QTest::newRow("version not a number") << QStringList { "build", "--type", type, "--version", "2b", "--key", "KEY",
                                                           "--out", "OUT", "SRC" }
                                          << "not a positive integer";
    QTest::newRow("version zero") << QStringList { "build", "--type", type, "--version", "0", "--key", "KEY", "--out",
                                                   "OUT", "SRC" }
                                  << "not a positive integer";
    QTest::newRow("type with a slash") << QStringList { "build", "--type", "../x", "--version", "2", "--key", "KEY",
                                                        "--out", "OUT", "SRC" }
                                       << "not a plain name";
    QTest::newRow("unknown rule") << full + QStringList { "--compress", "best", "SRC" } << "unknown --compress rule";
    QTest::newRow("min-size without number") << full + QStringList { "--compress", "min-size:lots", "SRC" }
                                             << "needs a number of bytes";
    QTest::newRow("glob without pattern") << full + QStringList { "--compress", "glob:", "SRC" }
                                          << "needs at least one pattern";
    QTest::newRow("no jobs") << full + QStringList { "--jobs", "0", "SRC" } << "--jobs needs a positive number";
    QTest::newRow("unknown option") << full + QStringList { "--sign-twice", "SRC" } << "Unknown option";
}

void TestCorvelaRelease::badCommandLinesFail()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, complaint);
    // Pointing OUT at the mirror path lets the test check that a rejected command line creates
    // nothing there.
    arguments.replaceInStrings(QStringLiteral("OUT"), path("mirror"));
    const Run run = corvelaRelease(arguments);
    // Status 2 with usage text on standard error marks a bad command line, unlike status 1 for a
    // build that fails.
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(complaint), qPrintable(run.err));
    QVERIFY(run.err.contains("Usage:"));
    QVERIFY(!QFileInfo::exists(path("mirror")));
}

void TestCorvelaRelease::buildErrorsLeaveNothingBehind_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("missing source") << "missing source" << "cannot read the source directory";
    QTest::newRow("source is a file") << "source is a file" << "cannot read the source directory";
    QTest::newRow("empty source") << "empty source" << "holds no files";
    QTest::newRow("missing key") << "missing key" << "cannot use the private key: Cannot open file for reading";
    QTest::newRow("public key") << "public key" << "holds a public key";
    QTest::newRow("output not empty") << "output not empty" << "already exists and is not empty";
    QTest::newRow("output is a file") << "output is a file" << "already exists and is not empty";
    QTest::newRow("output inside source") << "output inside source" << "lies inside the source directory";
    QTest::newRow("pipe in source") << "pipe in source" << "not a regular file: names/pipe";
    QTest::newRow("link to a directory") << "link to a directory" << "symbolic link to a directory";
    QTest::newRow("previous not a directory") << "previous not a directory" << "is not a directory";
}

// Each row breaks one input of an otherwise valid build and expects status 1, its complaint, and
// an output tree unchanged from before the run.
void TestCorvelaRelease::buildErrorsLeaveNothingBehind()
{
    QFETCH(QString, problem);
    QFETCH(QString, complaint);
    const QString source = path("source");
    makeSource(source);
    QString key = developmentKey();
    QString sourceArgument = source;
    QString out = path("mirror");
    QStringList extra;
    if (problem == "missing source")
        sourceArgument = path("absent");
    if (problem == "source is a file")
        sourceArgument = source + "/empty.cfg";
    if (problem == "empty source") {
        sourceArgument = path("nothing");
        // A tree holding directories only has no file to publish.
        QVERIFY(QDir().mkpath(sourceArgument + "/only/dirs"));
    }
    if (problem == "missing key")
        key = path("absent.key");
    if (problem == "public key")
        key = TestPaths::sourceDir() + "/keys/dev-public.key";
    // The tool writes into OUT/<version>, so a file already there makes the version directory not
    // empty.
    if (problem == "output not empty")
        QVERIFY(TestFiles::writeFile(out + "/2/old.txt", "published"));
    if (problem == "output is a file")
        QVERIFY(TestFiles::writeFile(out + "/2", "a file"));
    if (problem == "output inside source")
        out = source + "/mirror";
    // A FIFO is neither a file nor a directory, so the tool must refuse it by name.
    if (problem == "pipe in source")
        QCOMPARE(::mkfifo(QFile::encodeName(source + "/names/pipe").constData(), 0600), 0);
    // lib2 is a symbolic link to a directory inside the source.
    if (problem == "link to a directory")
        QVERIFY(QFile::link(source + "/lib", source + "/lib2"));
    if (problem == "previous not a directory")
        extra << "--previous" << path("absent");
    // Taken before the run; where OUT did not exist this snapshot is of an absent directory, and
    // it must stay so.
    const QMap<QString, QString> outBefore = TreeSnapshot::of(out);

    const Run run = corvelaRelease(QStringList { "build", "--type", type, "--version", "2", "--key", key, "--out", out }
                                   + extra + QStringList { sourceArgument });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(complaint), qPrintable(run.err));
    QCOMPARE(TreeSnapshot::of(out), outBefore);
}

void TestCorvelaRelease::releaseIsReadByTheUpdatersPlan()
{
    const QString source = path("source");
    makeSource(source);
    const Run run = build(source);
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains("Release 2 of client_linux_amd64"), qPrintable(run.out));
    // Signed with the development key: a build that embeds another key says that its updater
    // will refuse this release, and says nothing otherwise.
    QStringList notes = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The RSA note is expected only when the configured public key file differs from the
    // development one; it must then appear exactly once.
    if (TestFiles::readFile(TestPaths::configuredKeyFile()) != TestFiles::readFile(TestPaths::developmentKeyFile()))
        QVERIFY2(notes.removeAll(rsaKeyNote) == 1, qPrintable(run.err));
    // Likewise a build with an Ed25519 key says that its updater wants the second signature.
    if (!TestPaths::configuredEd25519KeyFile().isEmpty())
        QVERIFY2(notes.removeAll(ed25519Note) == 1, qPrintable(run.err));
    QVERIFY2(notes.isEmpty(), qPrintable(run.err));

    // The mirror holds the product ini, its signature and the section "client", nothing else.
    QCOMPARE(QDir(path("mirror/2")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList { "client", type + ".ini", type + ".ini.sig" }));
    QCOMPARE(QDir(path("mirror")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList { "2" });

    // The updater's plan against an installation that has nothing: every file is fetched and installed.
    QTemporaryDir temp;
    QTemporaryDir install;
    // The plan compiler reads the product ini from its temporary directory under the client type's
    // name.
    QVERIFY(QFile::copy(iniPath(), temp.filePath(type + ".ini")));
    Configuration configuration;
    configuration.tempDir = temp.path();
    configuration.clientType = type;
    FileSpecifications plan;
    // Compiles download, replace and delete lists into plan for the empty installation directory.
    MakeDownloadReplaceListFunc compile(&configuration, plan, install.path());
    QVERIFY(compile.run());
    QCOMPARE(plan.downloadList.size(), sourceFiles.size());
    // Against an empty installation every file is new, so both lists have one entry per source
    // file and nothing is deleted.
    QCOMPARE(plan.replaceList.size(), sourceFiles.size());
    QVERIFY(plan.deleteList.isEmpty());

    QMap<QString, QByteArray> installed;
    // The two lists correspond by index: entry i of each names the same file.
    for (int i = 0; i < plan.replaceList.size(); ++i) {
        const FileDownloadSpecification& download = plan.downloadList.at(i);
        const FileReplaceSpecification& replace = plan.replaceList.at(i);
        QCOMPARE(download.section, QStringLiteral("client"));
        QCOMPARE(replace.fileName, download.fileName);
        // What the mirror serves under the line's key has the line's size and digest.
        const QString served = path("mirror/2/client/") + download.fileName;
        const QByteArray stored = TestFiles::readFile(served);
        QCOMPARE(quint64(stored.size()), download.size);
        QCOMPARE(TestFiles::md5Hex(stored), download.md5);
        QByteArray content = stored;
        // A compressed line downloads the unpacked name plus ".gz", and its stored size and digest
        // describe the unpacked content.
        if (replace.hasUnzip()) {
            QCOMPARE(download.fileName, replace.unzippedFileName + ".gz");
            content = gunzip(served);
            QCOMPARE(TestFiles::md5Hex(content), replace.unzippedMd5);
            QCOMPARE(quint64(content.size()), replace.unzippedSize);
        }
        // Keyed by install path, so the map must equal sourceFiles, including the names with
        // blanks, punctuation and non-ASCII characters.
        installed.insert(replace.pureDestFilePath(), content);
    }
    QCOMPARE(installed, sourceFiles);

    // Text compresses, random data does not (auto rule).
    QVERIFY(iniLines(iniPath()).contains("client/docs/manual.txt.gz"));
    // The library is random data, so the auto rule leaves it uncompressed and its key has no
    // ".gz".
    QVERIFY(iniLines(iniPath()).contains("client/lib/libvoice.so.4"));

    // The signature passes the updater's own check with the built-in (development) key.
    CheckSigFunc check(iniPath(), QString());
    QVERIFY(check.run());
}

void TestCorvelaRelease::compressionRuleSelectsFiles_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QStringList>("compressed");
    const QStringList none;
    QTest::newRow("auto") << "auto" << QStringList { "docs/manual.txt" };
    QTest::newRow("none") << "none" << none;
    // The all rule compresses every file, including the empty one.
    QTest::newRow("all") << "all" << clientBuild().keys();
    QTest::newRow("min-size") << "min-size:50000"
                              << QStringList { "cv3client_linux_amd64", "docs/manual.txt", "lib/libvoice.so.4" };
    // A pattern without a slash matches the file name in any directory, so both .txt files under
    // names/ match.
    QTest::newRow("glob on names") << "glob:*.txt,*.sh"
                                   << QStringList { "cv3client_runscript.sh", "docs/manual.txt",
                                                    "names/a,b;c%41#d=e.txt",
                                                    QString::fromUtf8("names/\xc3\xbc\xd0\xb6.txt") };
    QTest::newRow("glob on paths") << "glob:lib/*,sounds/*/*" << QStringList { "lib/libvoice.so.4",
                                                                               "sounds/effects/ring tone.wav" };
}

void TestCorvelaRelease::compressionRuleSelectsFiles()
{
    QFETCH(QString, rule);
    QFETCH(QStringList, compressed);
    makeSource(path("source"));
    const Run run = build(path("source"), 2, { "--compress", rule });
    QCOMPARE(run.status, 0);
    QStringList found;
    const QMap<QString, QString> lines = iniLines(iniPath());
    for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
        // A compressed line has five fields separated by "::", the fifth being the unpacked name
        // under which its key carries ".gz"; a plain line has two fields.
        const QStringList fields = it.value().split("::");
        if (fields.size() == 5) {
            QCOMPARE(it.key(), "client/" + fields.at(4) + ".gz");
            found << fields.at(4);
        } else {
            QCOMPARE(fields.size(), 2);
        }
    }
    found.sort();
    compressed.sort();
    QCOMPARE(found, compressed);
}

void TestCorvelaRelease::compressedNameTakenStaysPlain()
{
    QVERIFY(TestFiles::writeFile(path("source/data.bin"), QByteArray(10000, 'a')));
    // A file already named data.bin.gz takes the name that compressing data.bin would give.
    QVERIFY(TestFiles::writeFile(path("source/data.bin.gz"), "not really gzip"));
    const Run run = build(path("source"), 2, { "--compress", "all" });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.err.contains("warning: data.bin is stored uncompressed"), qPrintable(run.err));
    const QMap<QString, QString> lines = iniLines(iniPath());
    // data.bin stays plain, with a warning naming it.
    QCOMPARE(lines.value("client/data.bin").split("::").size(), 2);
    // The other file is compressed under its own name plus ".gz".
    QCOMPARE(lines.value("client/data.bin.gz.gz").split("::").value(4), QStringLiteral("data.bin.gz"));
    // Just these two lines: no file is dropped or listed twice.
    QCOMPARE(lines.size(), 2);
}

void TestCorvelaRelease::executablesTheRulesMissAreNamed_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("content"); // "text", "script", "program" (/bin/true), "library", "elf32be"
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("link");       // the source tree holds a link to the file
    QTest::addColumn<QString>("reason");  // in the warning; empty: no warning
    // Any execute bit counts, the owner's alone included (0700).
    QTest::newRow("helper with x bit") << "bin/tool" << "text" << 0755 << false << "mode 0755";
    QTest::newRow("owner-only x bit") << "bin/tool" << "text" << 0700 << false << "mode 0700";
    QTest::newRow("script without x bit") << "bin/tool.sh" << "script" << 0644 << false << "#!";
    QTest::newRow("ELF program without x bit") << "bin/helper" << "program" << 0644 << false << "an ELF program";
    QTest::newRow("32-bit big-endian executable") << "bin/old" << "elf32be" << 0644 << false << "an ELF program";
    QTest::newRow("link to a program") << "bin/tool" << "text" << 0755 << true << "mode 0755";
    // A shared library without an execute bit is not taken for a program.
    QTest::newRow("shared library, no x bit") << "lib/libz.so.1" << "library" << 0644 << false << "";
    QTest::newRow("shared library with x bit") << "lib/libz.so.1" << "library" << 0755 << false << "mode 0755";
    // Files the updater's rules already name get no warning even with mode 0755.
    QTest::newRow("library the rules name") << "lib/libvoice.so" << "library" << 0755 << false << "";
    QTest::newRow("launcher the rules name") << "cv3client_runscript.sh" << "script" << 0755 << false << "";
    QTest::newRow("updater") << "update" << "program" << 0755 << false << "";
    QTest::newRow("data") << "docs/manual.txt" << "text" << 0644 << false << "";
}

// A vendor ships a helper program the updater's rules do not name: it would be installed without
// its executable bit wherever it is new. The tool names each such file on standard error.
void TestCorvelaRelease::executablesTheRulesMissAreNamed()
{
    QFETCH(QString, name);
    QFETCH(QString, content);
    QFETCH(int, mode);
    QFETCH(bool, link);
    QFETCH(QString, reason);
    QByteArray bytes = "plain text\n";
    if (content == QLatin1String("script"))
        bytes = "#!/bin/sh\nexit 0\n";
    else if (content == QLatin1String("program"))
        bytes = TestFiles::readFile(QStringLiteral("/bin/true"));
    else if (content == QLatin1String("library"))
        bytes = TestFiles::readFile(QStringLiteral("/lib/x86_64-linux-gnu/libz.so.1"));
    else if (content == QLatin1String("elf32be")) {
        // The file header of a 32-bit big-endian executable (e_type 2), nothing more.
        bytes = QByteArray("\x7f" "ELF\x01\x02\x01", 7) + QByteArray(9, '\0') + QByteArray("\x00\x02", 2)
                + QByteArray(34, '\0');
    }
    QVERIFY2(!bytes.isEmpty(), "the system's /bin/true or libz.so.1 is missing");
    // In the link rows the real file lies outside the source tree, which holds only a link to it
    // under the name to be installed.
    const QString real = link ? path(QStringLiteral("elsewhere/") + QFileInfo(name).fileName())
                              : path(QStringLiteral("source/") + name);
    QVERIFY(TestFiles::writeFile(real, bytes));
    // The mode is set on the real file, so in the link rows it reaches the source tree only
    // through the link.
    QCOMPARE(::chmod(QFile::encodeName(real).constData(), mode_t(mode)), 0);
    if (link) {
        QVERIFY(QDir().mkpath(QFileInfo(path(QStringLiteral("source/") + name)).path()));
        QVERIFY(QFile::link(real, path(QStringLiteral("source/") + name)));
    }
    // A plain data file that must never be named in a warning.
    QVERIFY(TestFiles::writeFile(path(QStringLiteral("source/docs/readme.txt")), "read me\n"));

    const Run run = build(path(QStringLiteral("source")));
    QCOMPARE(run.status, 0);
    QStringList warnings = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // What the tool says about the keys of this build's updater is not about executables.
    warnings.removeAll(rsaKeyNote);
    warnings.removeAll(ed25519Note);
    if (reason.isEmpty()) {
        QCOMPARE(warnings, QStringList());
        return;
    }
    // One line, naming the file as it is installed and why it counts as a program.
    QCOMPARE(warnings.size(), 1);
    const QString& line = warnings.first();
    // The warning names the file by its path in the source tree, which is its install path, not
    // the link's target.
    QVERIFY2(line.startsWith(QStringLiteral("corvela-release: warning: %1 is executable here (").arg(name)),
             qPrintable(line));
    QVERIFY2(line.contains(reason), qPrintable(line));
    QVERIFY2(line.contains(QLatin1String("without the executable bit")), qPrintable(line));
    // It is only a warning: the file is in the release all the same.
    const QMap<QString, QString> lines = iniLines(iniPath());
    // The file may be stored plain or compressed, depending on what the auto rule chose for its
    // content.
    QVERIFY(lines.contains(QStringLiteral("client/") + name) || lines.contains(QStringLiteral("client/%1.gz").arg(name)));
}

void TestCorvelaRelease::sameSourceGivesSameRelease()
{
    // One thread or two, the same build gives the same bytes (only the signature's salt differs).
    makeSource(path("source"));
    // Versions 2 and 3 are compared whole, product ini included, so the test also requires that
    // ini not to depend on the version number.
    QCOMPARE(build(path("source"), 2, { "--jobs", "1" }).status, 0);
    QCOMPARE(build(path("source"), 3, { "--jobs", "2" }).status, 0);
    QMap<QString, QByteArray> first = filesOf(path("mirror/2"));
    QMap<QString, QByteArray> second = filesOf(path("mirror/3"));
    first.remove(type + ".ini.sig");
    second.remove(type + ".ini.sig");
    // Comparing keys first makes a missing or extra file show up before a content mismatch.
    QCOMPARE(first.keys(), second.keys());
    QVERIFY(first == second);
}

void TestCorvelaRelease::deleteSectionListsDisappearedFiles_data()
{
    QTest::addColumn<bool>("fromMirror");
    QTest::newRow("previous source tree") << false;
    QTest::newRow("previous mirror version") << true;
}

void TestCorvelaRelease::deleteSectionListsDisappearedFiles()
{
    QFETCH(bool, fromMirror);
    // Version 1: kept, changed, removed and compressed-then-removed files.
    const QString v1 = path("v1");
    QVERIFY(TestFiles::writeFile(v1 + "/kept.txt", "same"));
    QVERIFY(TestFiles::writeFile(v1 + "/changed.txt", "old"));
    QVERIFY(TestFiles::writeFile(v1 + "/gone.txt", "removed in 2"));
    QVERIFY(TestFiles::writeFile(v1 + "/lib/gone.so", QByteArray(5000, 'z'))); // compressed on the mirror: key gone.so.gz
    QVERIFY(TestFiles::writeFile(v1 + "/moved/file.txt", "moves"));
    QCOMPARE(build(v1, 1).status, 0);
    QVERIFY(iniLines(iniPath(1)).contains("client/lib/gone.so.gz"));

    const QString v2 = path("v2");
    QVERIFY(TestFiles::writeFile(v2 + "/kept.txt", "same"));
    QVERIFY(TestFiles::writeFile(v2 + "/changed.txt", "new"));
    QVERIFY(TestFiles::writeFile(v2 + "/new.txt", "added in 2"));
    QVERIFY(TestFiles::writeFile(v2 + "/elsewhere/file.txt", "moves"));
    // The previous release can be named by its source tree or by its directory on the mirror; the
    // delete section must come out the same either way.
    const Run run = build(v2, 2, { "--previous", fromMirror ? path("mirror/1") : v1 });
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(fromMirror ? "previous release" : "previous source tree"), qPrintable(run.out));
    // Files gone from version 2 are listed by source path: lib/gone.so, not its mirror key with
    // ".gz", and the moved file under its old path; a changed file is not deleted.
    QCOMPARE(deleteSection(iniPath()), (QStringList { "gone.txt", "lib/gone.so", "moved/file.txt" }));

    // Version 3 from the mirror of 2: what 2 deleted stays deleted, so an installation of 1 that
    // skips 2 loses it too; what comes back is no longer deleted.
    const QString v3 = path("v3");
    QVERIFY(TestFiles::writeFile(v3 + "/kept.txt", "same"));
    QVERIFY(TestFiles::writeFile(v3 + "/gone.txt", "back in 3"));
    QCOMPARE(build(v3, 3, { "--previous", path("mirror/2") }).status, 0);
    // The deletions carried over from 2 remain, files 3 drops are added, and gone.txt, present
    // again, is no longer listed.
    QCOMPARE(deleteSection(iniPath(3)),
             (QStringList { "changed.txt", "elsewhere/file.txt", "lib/gone.so", "moved/file.txt", "new.txt" }));

    // Without --previous there is no delete section at all.
    QCOMPARE(build(v3, 4).status, 0);
    // Without --previous the ini has no delete group at all, not an empty one.
    QVERIFY(!QSettings(iniPath(4), QSettings::IniFormat).childGroups().contains("delete"));
}

void TestCorvelaRelease::tamperedProductIniIsRefused()
{
    makeSource(path("source"));
    QCOMPARE(build(path("source")).status, 0);
    CheckSigFunc intact(iniPath(), QString());
    QVERIFY(intact.run());

    // A changed size in one line: still a well-formed ini, but no longer the one that was signed.
    QByteArray text = TestFiles::readFile(iniPath());
    // The only line with this size is the 50000-byte program's.
    const int at = text.indexOf("::50000");
    QVERIFY(at > 0);
    // Same length, so the file stays a well-formed ini.
    text.replace(at, 7, "::50001");
    QVERIFY(TestFiles::writeFile(iniPath(), text));
    CheckSigFunc tampered(iniPath(), QString());
    QVERIFY(!tampered.run());
}

void TestCorvelaRelease::tamperedFileIsRefused()
{
    makeSource(path("source"));
    QCOMPARE(build(path("source")).status, 0);
    const QString served = path("mirror/2/client/lib/libvoice.so.4");
    // The first "::" field of the library's line is what CheckSigFunc checks the served file
    // against.
    const QString expected = iniLines(iniPath()).value("client/lib/libvoice.so.4").section("::", 0, 0);
    CheckSigFunc intact(served, expected);
    QVERIFY(intact.run());

    QByteArray content = TestFiles::readFile(served);
    // The library is stored uncompressed, so flipping one bit at offset 1000 changes the very
    // bytes that are served.
    content[1000] = char(content.at(1000) ^ 0x40);
    QVERIFY(TestFiles::writeFile(served, content));
    CheckSigFunc tampered(served, expected);
    QVERIFY(!tampered.run());
}

void TestCorvelaRelease::progressOnRequest()
{
    // Small trees build silently unless asked; not a terminal, so plain lines.
    const QString source = path("many");
    // 40 one- or two-byte files spread over four directories, d0 to d3.
    for (int i = 0; i < 40; ++i)
        QVERIFY(TestFiles::writeFile(source + QStringLiteral("/d%1/f%2.txt").arg(i % 4).arg(i), QByteArray::number(i)));
    const Run quiet = build(source, 2);
    QCOMPARE(quiet.status, 0);
    QVERIFY2(!quiet.out.contains("Hashing and compressing:"), qPrintable(quiet.out));
    const Run run = build(source, 3, { "--progress" });
    QCOMPARE(run.status, 0);
    // The final count is printed, with plain lines and no carriage returns, because standard
    // output is a pipe.
    QVERIFY2(run.out.contains("Hashing and compressing: 40/40 files"), qPrintable(run.out));
    QVERIFY(!run.out.contains('\r'));
    // None of these tiny files is worth compressing under the auto rule.
    QVERIFY(run.out.contains("40 files (0 compressed)"));
}

// Three versions of a client: v0 and v1 differ in one library and one file of v0 only; v2 changes that library and the
// manual a little, rewrites one file completely, keeps one, drops one and adds one. Version 1 is
// on the mirror with every file gzip-compressed, so patches from it start from unpacked files.
void TestCorvelaRelease::makeEarlierReleases()
{
    QByteArray manual;
    for (int i = 0; i < 3000; ++i)
        manual += "Line " + QByteArray::number(i) + ": press the button to talk.\n";
    const QByteArray library = TestFiles::pattern(300000, 2);
    QMap<QString, QByteArray> v1 { { "lib/libvoice.so.4", library },
                                   { "docs/manual.txt", manual },
                                   { "same.bin", TestFiles::pattern(20000, 4) },
                                   { "rewritten.bin", TestFiles::pattern(100000, 5) },
                                   { "gone.txt", "only before 2\n" } };
    QMap<QString, QByteArray> v0 = v1;
    // v0 differs from v1 in 200 bytes at offset 200000 of the library.
    v0["lib/libvoice.so.4"].replace(200000, 200, TestFiles::pattern(200, 11));
    v0.insert("older.txt", "only in 0\n");
    QMap<QString, QByteArray> v2 = v1;
    // v2 edits 100 bytes at offset 1000 and appends 500: a small change that a patch covers
    // cheaply.
    v2["lib/libvoice.so.4"].replace(1000, 100, TestFiles::pattern(100, 9));
    v2["lib/libvoice.so.4"] += TestFiles::pattern(500, 10);
    v2["docs/manual.txt"].insert(40000, "Hold it to keep talking.\n");
    // A new pattern for the whole file, so its patch would cost more than half its download.
    v2["rewritten.bin"] = TestFiles::pattern(100000, 6);
    v2.remove("gone.txt");
    v2.insert("new.txt", "added in 2\n");
    releases = { { "v0", v0 }, { "v1", v1 }, { "v2", v2 } };
    for (auto it = releases.cbegin(); it != releases.cend(); ++it)
        QVERIFY(TestFiles::writeFiles(path(it.key()), it.value()));
    // Only v1 goes to the mirror; v0, v1 and v2 also stay as source trees for --previous.
    QCOMPARE(build(path("v1"), 1, { "--compress", "all" }).status, 0);
}

void TestCorvelaRelease::deltasPatchPreviousReleases_data()
{
    QTest::addColumn<QStringList>("previous"); // "v0", "v1": source trees; "mirror/1": v1 on the mirror
    QTest::addColumn<int>("patches");
    QTest::addColumn<QStringList>("deletes");
    const QStringList gone { "gone.txt" };
    // v1 alone gives two patches, one for the library and one for the manual.
    QTest::newRow("previous source tree") << QStringList { "v1" } << 2 << gone;
    QTest::newRow("previous mirror version, files compressed") << QStringList { "mirror/1" } << 2 << gone;
    // Naming one release twice adds no patch, since its old files are the same.
    QTest::newRow("one release twice: one patch per file") << QStringList { "mirror/1", "v1" } << 2 << gone;
    // v0 and v1 share the manual but not the library, so there are two library patches and one
    // manual patch: 3 in all.
    QTest::newRow("two releases: a patch from each old file")
        << QStringList { "v0", "mirror/1" } << 3 << QStringList { "gone.txt", "older.txt" };
}

void TestCorvelaRelease::deltasPatchPreviousReleases()
{
    QFETCH(QStringList, previous);
    QFETCH(int, patches);
    QFETCH(QStringList, deletes);
    makeEarlierReleases();
    QStringList extra;
    for (const QString& name : previous)
        extra << "--previous" << path(name);
    const Run run = build(path("v2"), 2, extra);
    QCOMPARE(run.status, 0);
    QVERIFY2(run.out.contains(QStringLiteral("deltas: %1 patches").arg(patches)), qPrintable(run.out));
    // The one file left out in every row is rewritten.bin, which is the same in v0 and v1.
    QVERIFY2(run.out.contains("(1 left out: larger than half the download)"), qPrintable(run.out));
    // What any of them installed and 2 does not have is deleted.
    QCOMPARE(deleteSection(iniPath()), deletes);
    QCOMPARE(QDir(path("mirror/2")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList { "client", type + ".delta.ini", type + ".delta.ini.sig", type + ".ini", type + ".ini.sig",
                            "deltas" }));

    // Signed like the product ini, and read by the updater's own strict reader.
    const QString indexPath = path("mirror/2/") + type + ".delta.ini";
    CheckSigFunc signature(indexPath, QString());
    QVERIFY(signature.run());
    DeltaIndex index;
    QString error;
    // The index is loaded against the digest of the product ini it belongs to.
    QVERIFY2(index.load(indexPath, TestFiles::md5Hex(TestFiles::readFile(iniPath())), &error), qPrintable(error));
    QCOMPARE(index.size(), patches);

    // Every old file of every previous release has its patch, and it gives the new file.
    const QMap<QString, QByteArray>& v2 = releases.value("v2");
    for (const QString& name : previous) {
        const QMap<QString, QByteArray>& old = releases.value(name == "mirror/1" ? "v1" : name);
        for (const QString& file : { QStringLiteral("lib/libvoice.so.4"), QStringLiteral("docs/manual.txt") }) {
            // Patches are found by file and by the digest of the old content, so each release's
            // version of a file has its own entry.
            const DeltaPatch* patch = index.find(file, TestFiles::md5Hex(old.value(file)));
            QVERIFY2(patch, qPrintable(name + ": " + file));
            QCOMPARE(patch->targetMd5, TestFiles::md5Hex(v2.value(file)));
            const QString patchFile = path("mirror/2/deltas/") + patch->patchPath;
            const QByteArray stored = TestFiles::readFile(patchFile);
            QCOMPARE(quint64(stored.size()), patch->patchSize);
            QCOMPARE(TestFiles::md5Hex(stored), patch->patchMd5);
            QVERIFY(TestFiles::writeFile(path("old"), old.value(file)));
            // Removing the output first means a stale result from the previous loop cannot pass.
            QFile::remove(path("out"));
            const QString failure = ZstdPatch::apply(path("old"), patchFile, path("out"));
            QVERIFY2(failure.isNull(), qPrintable(failure));
            QCOMPARE(TestFiles::readFile(path("out")), v2.value(file));
        }
        // Unchanged, rewritten (its patch would cost more than half the download) or new: no patch.
        for (const QString& file : { QStringLiteral("same.bin"), QStringLiteral("rewritten.bin") })
            QVERIFY(!index.find(file, TestFiles::md5Hex(old.value(file))));
    }
    QVERIFY(!index.find("new.txt", TestFiles::md5Hex(QByteArray())));
    // Below deltas/ only the patches the index lists, and the directories that hold them.
    QStringList listed;
    // Every file below deltas/ counts, so a patch the index does not list would make the count
    // exceed patches.
    const QMap<QString, QString> tree = TreeSnapshot::of(path("mirror/2/deltas"));
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.value() != QLatin1String("dir"))
            listed << it.key();
        else
            QVERIFY2(!QDir(path("mirror/2/deltas/") + it.key()).isEmpty(), qPrintable(it.key()));
    }
    QCOMPARE(listed.size(), patches);
}

void TestCorvelaRelease::deltasOnlyWhenWorthIt_data()
{
    QTest::addColumn<QString>("change"); // how v2's library differs from v1's
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("indexed");
    QTest::newRow("a small change") << "edited" << QStringList {} << true;
    QTest::newRow("a small change, --no-deltas") << "edited" << QStringList { "--no-deltas" } << false;
    QTest::newRow("rewritten") << "rewritten" << QStringList {} << false;
    QTest::newRow("unchanged") << "unchanged" << QStringList {} << false;
}

void TestCorvelaRelease::deltasOnlyWhenWorthIt()
{
    QFETCH(QString, change);
    QFETCH(QStringList, extra);
    QFETCH(bool, indexed);
    const QByteArray library = TestFiles::pattern(300000, 2);
    // v1 is built with the default auto rule here, not with --compress all.
    QVERIFY(TestFiles::writeFile(path("v1/lib/libvoice.so.4"), library));
    QByteArray changed = library;
    if (change == "edited")
        changed.replace(5000, 100, TestFiles::pattern(100, 3));
    if (change == "rewritten")
        changed = TestFiles::pattern(300000, 4);
    QVERIFY(TestFiles::writeFile(path("v2/lib/libvoice.so.4"), changed));
    QCOMPARE(build(path("v1"), 1).status, 0);

    const Run run = build(path("v2"), 2, QStringList { "--previous", path("mirror/1") } + extra);
    QCOMPARE(run.status, 0);
    QStringList expected { "client", type + ".ini", type + ".ini.sig" };
    if (indexed)
        expected << type + ".delta.ini" << type + ".delta.ini.sig" << "deltas";
    expected.sort();
    QCOMPARE(QDir(path("mirror/2")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
             expected);
    // The deltas summary line is printed whenever deltas are not turned off, even when no patch is
    // written.
    QCOMPARE(run.out.contains("deltas:"), extra.isEmpty());

    // The product ini is the same bytes with deltas or without.
    QCOMPARE(build(path("v2"), 3, { "--previous", path("mirror/1"), "--no-deltas" }).status, 0);
    QVERIFY(!QFileInfo::exists(path("mirror/3/deltas")));
    // The product ini has the same bytes whether deltas are written or not.
    QCOMPARE(TestFiles::readFile(iniPath(2)), TestFiles::readFile(iniPath(3)));
}

// With --ed25519-key the release carries TYPE.ini.minisig and TYPE.delta.ini.minisig that minisign
// itself verifies, with the trusted comment naming type, version and time; from minisign's own
// key file or one from "corvela-release keygen".
void TestCorvelaRelease::secondSignatureIsMinisigns_data()
{
    QTest::addColumn<bool>("ownKeyPair");
    QTest::newRow("minisign's key") << false;
    QTest::newRow("key pair of corvela-release keygen") << true;
}

void TestCorvelaRelease::secondSignatureIsMinisigns()
{
    QFETCH(bool, ownKeyPair);
    QString publicKey = TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-public.key");
    QString secretKey = TestPaths::sourceDir() + QStringLiteral("/keys/dev-ed25519-secret.key");
    if (ownKeyPair) {
        publicKey = path("ed.pub");
        secretKey = path("ed.key");
        const Run keygen = corvelaRelease({ "keygen", publicKey, secretKey });
        QVERIFY2(keygen.status == 0, qPrintable(keygen.err));
        // The generated secret key is readable by neither group nor others.
        QCOMPARE(QFileInfo(secretKey).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        // Never over an existing key.
        QCOMPARE(corvelaRelease({ "keygen", publicKey, secretKey }).status, 1);
    }
    makeEarlierReleases();
    // Taken before the build, so the trusted comment's time must lie between this and the moment
    // of verification.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Run run = build(path("v2"), 2, { "--previous", path("v1"), "--ed25519-key", secretKey });
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains("second signature"), qPrintable(run.out));

    for (const QString& name : { iniPath(), path(QStringLiteral("mirror/2/%1.delta.ini").arg(type)) }) {
        QVERIFY2(QFileInfo::exists(name + ".minisig"), qPrintable(name));
        QProcess minisign;
        // The external minisign program verifies each file against the public key; its output must
        // carry the trusted comment.
        minisign.start(QStringLiteral("minisign"), { "-V", "-p", publicKey, "-m", name });
        QVERIFY(minisign.waitForFinished(30000));
        const QString out = QString::fromLocal8Bit(minisign.readAllStandardOutput() + minisign.readAllStandardError());
        QVERIFY2(minisign.exitCode() == 0, qPrintable(out));
        static const QRegularExpression comment(
            QStringLiteral("Trusted comment: corvela-release type=client_linux_amd64 version=2 time=(\\d+)\n"));
        const QRegularExpressionMatch match = comment.match(out);
        QVERIFY2(match.hasMatch(), qPrintable(out));
        QVERIFY(match.captured(1).toLongLong() >= before);
        QVERIFY(match.captured(1).toLongLong() <= QDateTime::currentSecsSinceEpoch());
    }
}

void TestCorvelaRelease::noSecondSignatureWithoutEd25519Key()
{
    makeEarlierReleases();
    const Run run = build(path("v2"), 2, { "--previous", path("v1") });
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // The RSA signatures are still written without an Ed25519 key; only the .minisig files are
    // absent.
    QVERIFY(QFileInfo::exists(iniPath() + ".sig"));
    QVERIFY(!QFileInfo::exists(iniPath() + ".minisig"));
    QVERIFY(QFileInfo::exists(path(QStringLiteral("mirror/2/%1.delta.ini.sig").arg(type))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("mirror/2/%1.delta.ini.minisig").arg(type))));
}

void TestCorvelaRelease::badEd25519KeysFail_data()
{
    QTest::addColumn<QString>("keyName"); // below the source tree's keys/, or a file the test writes
    QTest::addColumn<QString>("reason");
    QTest::newRow("public key given") << "dev-ed25519-public.key" << "not a minisign secret key";
    // The RSA private key is rejected too, as not a minisign secret key.
    QTest::newRow("RSA key given") << "dev-private.key" << "not a minisign secret key";
    QTest::newRow("no such file") << "no-such.key" << "cannot read the Ed25519 secret key";
}

void TestCorvelaRelease::badEd25519KeysFail()
{
    QFETCH(QString, keyName);
    QFETCH(QString, reason);
    makeSource(path("source"));
    const Run run = build(path("source"), 2, { "--ed25519-key", TestPaths::sourceDir() + "/keys/" + keyName });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    // A rejected key leaves no version directory on the mirror.
    QVERIFY(!QFileInfo::exists(path("mirror/2")));
}

QTEST_GUILESS_MAIN(TestCorvelaRelease)
#include "tst_corvelarelease.moc"
