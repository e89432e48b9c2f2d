// The recorder's key as the signer takes it: a key made by the real
// `openssl genpkey`, as the package makes it, signs what the real
// `ssh-keygen -Y verify` accepts; a key that cannot sign says why. The
// signature on a real export, its tampering and the key's bytes are checked
// end to end in tst_proof. Needs no root and no drive.
#include "testsupport.h"

#include "platform/sha256.h"
#include "proof/signing.h"

#include <QTest>

#include <sys/stat.h>

using namespace TestSupport;

class SigningTest : public QObject
{
    Q_OBJECT
private slots:
    void key_data();
    void key();
};

void SigningTest::key_data()
{
    QTest::addColumn<QString>("openssl"); // genpkey's options; empty: made otherwise
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("problem"); // empty: it signs
    const QString ed25519 = "-algorithm ed25519";
    QTest::newRow("Ed25519, 0600") << ed25519 << 0600 << QString();
    QTest::newRow("group-readable") << ed25519 << 0640 << "签名密钥的权限过宽";
    QTest::newRow("RSA") << "-algorithm RSA -pkeyopt rsa_keygen_bits:1024" << 0600 << "签名密钥不是 Ed25519 密钥";
    QTest::newRow("passphrase") << ed25519 + " -aes256 -pass pass:secret" << 0600 << "签名密钥有密码保护";
    QTest::newRow("missing") << QString() << 0 << "找不到签名密钥";
    QTest::newRow("broken PEM") << QString() << 0600 << "签名密钥已损坏";
    QTest::newRow("FIFO, nobody writing") << QString() << 010600 << "无法读取签名密钥";
}

void SigningTest::key()
{
    QFETCH(QString, openssl);
    QFETCH(int, mode);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString key = dir.filePath("key");
    const QByteArray native = QFile::encodeName(key);
    if (!openssl.isEmpty())
        QCOMPARE(run("openssl", QStringList{"genpkey", "-out", key} + openssl.split(' ')), 0);
    else if (mode & 010000)
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    else if (mode != 0)
        QVERIFY(writeFile(key, "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n"));
    if (mode != 0 && !(mode & 010000))
        QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);

    QByteArray message = randomBytes(100000);
    Sha512 sha;
    sha.update(message);
    const Signing::Signature signature = Signing::signDigest(key, sha.finish());
    QCOMPARE(Signing::checkKey(key).problem, problem);
    QCOMPARE(signature.problem, problem);
    if (!problem.isEmpty()) {
        QVERIFY(signature.armored.isEmpty());
        return;
    }
    QVERIFY(writeFile(dir.filePath("SHA256SUMS"), message) && writeFile(dir.filePath("SHA256SUMS.sig"), signature.armored)
            && writeFile(dir.filePath("allowed_signers"), Signing::allowedSignersLine("rec01", signature.publicKey)));
    const QStringList verify{"-Y", "verify", "-f", dir.filePath("allowed_signers"), "-I", "rec01", "-n", "file",
                             "-s", dir.filePath("SHA256SUMS.sig")};
    QCOMPARE(run("sh", QStringList{"-c", "ssh-keygen \"$@\" < " + dir.filePath("SHA256SUMS"), "sh"} + verify), 0);
    message[500] = char(message.at(500) ^ 1);
    QVERIFY(writeFile(dir.filePath("SHA256SUMS"), message));
    QVERIFY(run("sh", QStringList{"-c", "ssh-keygen \"$@\" < " + dir.filePath("SHA256SUMS"), "sh"} + verify) != 0);
}

QTEST_GUILESS_MAIN(SigningTest)
#include "tst_signing.moc"
