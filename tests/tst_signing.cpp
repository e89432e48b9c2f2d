// The export's signature against the real OpenSSH: ssh-keygen -Y verify must
// accept it and refuse a changed message, ssh-keygen -l must print the same
// fingerprint, and a key that cannot sign must say why. Keys come from the
// real `openssl genpkey`, as the package makes them. Needs no root and no drive.

#include "testsupport.h"

#include "proof/signing.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

using namespace TestSupport;

namespace {

const QString kHost = QStringLiteral("rec01");

// ssh-keygen -Y verify in `dir` as a recipient runs it; its exit code.
int verify(const QString &dir)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setStandardInputFile(dir + QStringLiteral("/SHA256SUMS"));
    process.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-Y"), QStringLiteral("verify"), QStringLiteral("-f"),
                                                 QStringLiteral("allowed_signers"), QStringLiteral("-I"), kHost,
                                                 QStringLiteral("-n"), QStringLiteral("file"), QStringLiteral("-s"),
                                                 QStringLiteral("SHA256SUMS.sig")});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// `openssl genpkey` into `path` with the given mode; false when it failed.
bool genpkey(const QString &path, const QStringList &options, mode_t mode)
{
    return run(QStringLiteral("openssl"), QStringList{QStringLiteral("genpkey"), QStringLiteral("-out"), path} + options)
            == 0
            && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QStringList ed25519() { return {QStringLiteral("-algorithm"), QStringLiteral("ed25519")}; }

} // namespace

class SigningTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void signatureVerifies_data();
    void signatureVerifies();
    void unusableKey_data();
    void unusableKey();

private:
    QTemporaryDir m_dir;
    QString m_key;
};

void SigningTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_key = m_dir.filePath(QStringLiteral("export_signing_key"));
    QVERIFY(genpkey(m_key, ed25519(), 0600));
}

void SigningTest::signatureVerifies_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("pieces"); // how many updates of the running digest

    QTest::newRow("a manifest line") << QByteArray(64, 'a') + "  cam1/0001.mp4\n" << 1;
    QTest::newRow("empty manifest") << QByteArray() << 1;
    QTest::newRow("a megabyte in pieces") << randomBytes(1 << 20) << 37;
}

void SigningTest::signatureVerifies()
{
    QFETCH(QByteArray, message);
    QFETCH(int, pieces);

    Signing::Sha512 hash;
    const int step = message.size() / pieces + 1;
    for (int at = 0; at < message.size(); at += step)
        hash.update(message.mid(at, step));
    const Signing::Signature signature = Signing::signDigest(m_key, hash.finish());
    QVERIFY2(!signature.armored.isEmpty(), qPrintable(signature.problem));
    QCOMPARE(Signing::checkKey(m_key).publicKey, signature.publicKey);

    QTemporaryDir stick;
    const QString dir = stick.path();
    const QByteArray publicLine = Signing::publicKeyLine(signature.publicKey, kHost);
    const QByteArray signersLine = Signing::allowedSignersLine(kHost, signature.publicKey);
    QVERIFY(writeFile(dir + QStringLiteral("/SHA256SUMS"), message));
    QVERIFY(writeFile(dir + QStringLiteral("/SHA256SUMS.sig"), signature.armored));
    QVERIFY(writeFile(dir + QStringLiteral("/allowed_signers"), signersLine));
    QVERIFY(writeFile(dir + QStringLiteral("/export_signing_key.pub"), publicLine));
    QCOMPARE(verify(dir), 0);

    // "256 SHA256:... rec01 (ED25519)"
    QByteArray listed;
    QCOMPARE(run(QStringLiteral("ssh-keygen"), {QStringLiteral("-lf"), dir + QStringLiteral("/export_signing_key.pub")},
                 &listed),
             0);
    QCOMPARE(listed.split(' ').value(1), Signing::fingerprint(signature.publicKey).toLatin1());

    // The private key (the last 32 bytes of its PKCS#8 form) in nothing that
    // goes onto the stick, raw or in base64.
    const QByteArray pem = readFile(m_key);
    const QByteArray der = QByteArray::fromBase64(pem.mid(pem.indexOf('\n') + 1, pem.indexOf("-----END") - pem.indexOf('\n') - 1));
    QCOMPARE(der.size(), 48);
    const QByteArray seed = der.right(32);
    const QByteArray armorBody = signature.armored.split('\n').mid(1, signature.armored.count('\n') - 2).join();
    for (const QByteArray &output : {signature.armored, QByteArray::fromBase64(armorBody), publicLine, signersLine,
                                     QByteArray::fromBase64(publicLine.split(' ').value(1))})
        QVERIFY(!output.contains(seed));

    // One byte more, or one bit changed anywhere, and the signature is refused.
    if (message.isEmpty())
        message = "\n";
    else
        message[message.size() / 2] = char(message.at(message.size() / 2) ^ 1);
    QVERIFY(writeFile(dir + QStringLiteral("/SHA256SUMS"), message));
    QVERIFY(verify(dir) > 0);
}

void SigningTest::unusableKey_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");

    QTest::newRow("missing") << "missing" << QStringLiteral("找不到签名密钥");
    QTest::newRow("group-readable") << "0640" << QStringLiteral("签名密钥的权限过宽");
    QTest::newRow("RSA") << "rsa" << QStringLiteral("签名密钥不是 Ed25519 密钥");
    QTest::newRow("broken PEM") << "broken" << QStringLiteral("签名密钥已损坏");
    QTest::newRow("passphrase") << "encrypted" << QStringLiteral("签名密钥有密码保护");
    QTest::newRow("directory") << "directory" << QStringLiteral("无法读取签名密钥");
    QTest::newRow("FIFO, nobody writing") << "fifo" << QStringLiteral("无法读取签名密钥");
}

void SigningTest::unusableKey()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);

    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key"));
    const QByteArray native = QFile::encodeName(key);
    if (kind == QLatin1String("0640"))
        QVERIFY(genpkey(key, ed25519(), 0640));
    else if (kind == QLatin1String("rsa"))
        QVERIFY(genpkey(key, {QStringLiteral("-algorithm"), QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                              QStringLiteral("rsa_keygen_bits:1024")}, 0600));
    else if (kind == QLatin1String("broken"))
        QVERIFY(writeFile(key, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n")
                && ::chmod(native.constData(), 0600) == 0);
    else if (kind == QLatin1String("encrypted"))
        QVERIFY(genpkey(key, ed25519() + QStringList{QStringLiteral("-aes256"), QStringLiteral("-pass"),
                                                     QStringLiteral("pass:secret")}, 0600));
    else if (kind == QLatin1String("directory"))
        QVERIFY(::mkdir(native.constData(), 0700) == 0);
    else if (kind == QLatin1String("fifo"))
        QVERIFY(::mkfifo(native.constData(), 0600) == 0);

    const Signing::KeyCheck check = Signing::checkKey(key);
    QCOMPARE(check.problem, problem);
    QVERIFY(check.publicKey.isEmpty());
    const Signing::Signature signature = Signing::signDigest(key, QByteArray(Signing::Sha512::kDigestSize, 'x'));
    QCOMPARE(signature.problem, problem);
    QVERIFY(signature.armored.isEmpty());
}

QTEST_GUILESS_MAIN(SigningTest)
#include "tst_signing.moc"
