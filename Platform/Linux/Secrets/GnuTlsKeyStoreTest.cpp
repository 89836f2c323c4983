#include "Platform/Linux/Secrets/GnuTlsKeyStore.h"

#include <gmock/gmock.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "Testing/FakeSecretStore.h"
#include "Testing/ScratchFolder.h"
#include "VelmoraKit/Transport/HostCertificate.h"

namespace velmora {
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

class GnuTlsKeyStoreTest : public testing::Test {
protected:
    /// What the command prints.
    static std::string outputOf(const std::string& command) {
        const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
        std::string output;
        std::array<char, 4096> chunk;
        while (const auto got = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) {
            output.append(chunk.data(), got);
        }
        return output;
    }
    std::string fileOf(const std::string& name, const Bytes& content) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << textOf(content);
        return path.string();
    }

    ScratchFolder folder;
    FakeSecretStore secrets;
    GnuTlsKeyStore store{secrets, folder / "data/velmora"};
};

TEST_F(GnuTlsKeyStoreTest, opensslReadsTheCertificateAsItIsMeant) {
    const auto now = std::chrono::sys_days(std::chrono::year(2026) / 11 / 22) + 12h;
    const auto made = HostCertificate::load(store, now);
    ASSERT_TRUE(made);
    const auto certificate = fileOf("c.der", made->identity.certificate);
    const auto key = fileOf("k.pem", made->identity.privateKey);

    const auto text = outputOf("openssl x509 -inform DER -in " + certificate + " -noout -text");
    for (const auto* part :
         {"Version: 3", "ecdsa-with-SHA256", "Issuer: CN = Velmora Host", "Subject: CN = Velmora Host",
          "Not Before: Nov 21 12:00:00 2026 GMT", "Not After : Nov 19 12:00:00 2036 GMT", "prime256v1"}) {
        EXPECT_THAT(text, HasSubstr(part));
    }
    EXPECT_THAT(text, testing::Not(HasSubstr("extensions")));
    EXPECT_THAT(
        outputOf("openssl x509 -inform DER -in " + certificate + " -out " + (folder / "c.pem").string() +
                 " && openssl verify -check_ss_sig -attime 1800000000 -CAfile " +
                 (folder / "c.pem").string() + " " + (folder / "c.pem").string()),
        HasSubstr(": OK"));
    EXPECT_EQ(outputOf("openssl x509 -inform DER -in " + certificate + " -noout -pubkey"),
              outputOf("openssl pkey -in " + key + " -pubout"));

    auto shown = outputOf("openssl x509 -inform DER -in " + certificate + " -noout -fingerprint -sha256");
    std::erase(shown, ':');
    EXPECT_THAT(shown, HasSubstr(made->fingerprint));
}

TEST_F(GnuTlsKeyStoreTest, gnutlsAcceptsTheCertificateWithItsKey) {
    const auto made = HostCertificate::load(store);
    ASSERT_TRUE(made);
    const auto datumOf = [](const Bytes& bytes) {
        return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
    };
    const auto certificate = datumOf(made->identity.certificate);
    gnutls_x509_crt_t parsed = nullptr;
    ASSERT_EQ(gnutls_x509_crt_init(&parsed), 0);
    ASSERT_EQ(gnutls_x509_crt_import(parsed, &certificate, GNUTLS_X509_FMT_DER), 0);
    EXPECT_EQ(gnutls_x509_crt_check_issuer(parsed, parsed), 1);
    unsigned status = 1;
    EXPECT_EQ(gnutls_x509_crt_verify(parsed, &parsed, 1, GNUTLS_VERIFY_ALLOW_ANY_X509_V1_CA_CRT, &status), 0);
    EXPECT_EQ(status & GNUTLS_CERT_SIGNATURE_FAILURE, 0u);
    gnutls_datum_t pem{};
    ASSERT_EQ(gnutls_x509_crt_export2(parsed, GNUTLS_X509_FMT_PEM, &pem), 0);
    gnutls_x509_crt_deinit(parsed);

    gnutls_certificate_credentials_t credentials = nullptr;
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&credentials), 0);
    const auto key = datumOf(made->identity.privateKey);
    EXPECT_EQ(gnutls_certificate_set_x509_key_mem(credentials, &pem, &key, GNUTLS_X509_FMT_PEM), 0);
    gnutls_free(pem.data);
    gnutls_certificate_free_credentials(credentials);
}

TEST_F(GnuTlsKeyStoreTest, thePairSurvivesARestartAndALockedSecretStore) {
    const auto made = HostCertificate::load(store);
    ASSERT_TRUE(made);
    GnuTlsKeyStore restarted(secrets, folder / "data/velmora");
    secrets.setLocked(true);
    EXPECT_EQ(HostCertificate::load(restarted).error(), KeyStore::Lack::unavailable);
    secrets.setLocked(false);
    const auto found = HostCertificate::load(restarted);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->identity, made->identity);
}

TEST_F(GnuTlsKeyStoreTest, manySignaturesAndPointsHaveTheirFixedForm) {
    // Coordinates that begin with zero bytes come up once in 128 keys.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(store.createKey("k"));
        const auto point = store.publicKey("k");
        ASSERT_TRUE(point);
        ASSERT_EQ(point->size(), 65u);
        ASSERT_EQ(point->front(), 4);
    }
    const auto signature = store.sign("k", viewOf("message"));
    ASSERT_TRUE(signature);
    const auto message = fileOf("m", bytesOf("message"));
    const auto key = fileOf("k.pem", *store.privateKey("k"));
    const auto file = fileOf("s", *signature);
    EXPECT_THAT(outputOf("openssl dgst -sha256 -prverify " + key + " -signature " + file + " " + message),
                HasSubstr("Verified OK"));
}

TEST_F(GnuTlsKeyStoreTest, hashesAsTheStandardSays) {
    EXPECT_EQ(HostCertificate::fingerprintOf(viewOf("abc"), store),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST_F(GnuTlsKeyStoreTest, brokenItemsAreNoKeysAndNoCertificates) {
    ASSERT_TRUE(secrets.save({"com.velmora.host", "k"}, viewOf("-----BEGIN PRIVATE KEY-----\nAAAA"), "k"));
    EXPECT_EQ(store.publicKey("k").error(), KeyStore::Lack::absent);
    EXPECT_FALSE(store.sign("k", viewOf("m")));
    EXPECT_FALSE(store.publicKeyOfCertificate(Bytes{0x30, 0x84, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_FALSE(store.publicKeyOfCertificate(Bytes{}));
}

}  // namespace
}  // namespace velmora
