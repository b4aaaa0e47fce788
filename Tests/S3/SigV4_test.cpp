// The request signer against AWS's published Signature Version 4 examples:
// the generic test suite (service "service", 20150830T123600Z) and the
// examples of the S3 documentation (bucket "examplebucket", 20130524).
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>

#include "S3Harness.h"
#include "S3Store.h"
#include "SigV4.h"

namespace tzs3 {
namespace {

const char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SigV4Credentials SuiteCredentials() {
  return {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
}

SigV4Request SuiteRequest(const std::string& method, const std::string& path,
                          NameValues query = {}) {
  SigV4Request request;
  request.method = method;
  request.path = path;
  request.query = std::move(query);
  request.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  request.payloadHash = kEmptyHash;
  return request;
}

std::string Sign(const SigV4Request& request, const SigV4Credentials& credentials,
                 const std::string& date) {
  SigV4Result result;
  EXPECT_TRUE(SignV4(request, credentials, date, result));
  return result.signature;
}

TEST(SigV4, GetVanillaInEveryStage) {
  SigV4Result result;
  ASSERT_TRUE(SignV4(SuiteRequest("GET", "/"), SuiteCredentials(), "20150830T123600Z", result));
  EXPECT_EQ(result.canonicalRequest,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\n" + std::string(kEmptyHash));
  EXPECT_EQ(result.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(result.signature, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  EXPECT_EQ(result.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, SuiteVectors) {
  struct Vector {
    const char* name;
    SigV4Request request;
    const char* signature;
  };
  const Vector vectors[] = {
      {"get-vanilla-query-order-key-case",
       SuiteRequest("GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}),
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", SuiteRequest("GET", "/", {{"Param1", "value1"}}),
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-unreserved",
       SuiteRequest("GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-utf8", SuiteRequest("GET", "/\xe1\x88\xb4"),
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"post-vanilla", SuiteRequest("POST", "/"),
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Sign(v.request, SuiteCredentials(), "20150830T123600Z"), v.signature) << v.name;
  }
}

TEST(SigV4, QueryIsSortedAndEncodedInTheCanonicalRequest) {
  SigV4Result result;
  ASSERT_TRUE(SignV4(SuiteRequest("GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}),
                     SuiteCredentials(), "20150830T123600Z", result));
  EXPECT_EQ(result.canonicalRequest.substr(0, 34), "GET\n/\nParam1=value1&Param2=value2\n");
  EXPECT_EQ(CanonicalQuery({{"prefix", "a b+c/%&é"}, {"delimiter", "/"}, {"list-type", "2"},
                            {"b", "2"}, {"b", "1"}, {"empty", ""}}),
            "b=1&b=2&delimiter=%2F&empty=&list-type=2&prefix=a%20b%2Bc%2F%25%26%C3%A9");
}

// The S3 documentation's examples, with its own key pair.
SigV4Credentials S3DocCredentials() {
  return {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
}

TEST(SigV4, S3DocumentationGetObjectWithRange) {
  SigV4Request request;
  request.method = "GET";
  request.path = "/test.txt";
  request.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"Range", "bytes=0-9"},
                     {"x-amz-content-sha256", kEmptyHash},
                     {"x-amz-date", "20130524T000000Z"}};
  request.payloadHash = kEmptyHash;
  SigV4Result result;
  ASSERT_TRUE(SignV4(request, S3DocCredentials(), "20130524T000000Z", result));
  EXPECT_EQ(result.canonicalRequest,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + std::string(kEmptyHash) +
            "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
            kEmptyHash);
  EXPECT_EQ(result.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, S3DocumentationListObjects) {
  SigV4Request request;
  request.method = "GET";
  request.path = "/";
  request.query = {{"prefix", "J"}, {"max-keys", "2"}};
  request.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                     {"x-amz-date", "20130524T000000Z"},
                     {"x-amz-content-sha256", kEmptyHash}};
  request.payloadHash = kEmptyHash;
  EXPECT_EQ(Sign(request, S3DocCredentials(), "20130524T000000Z"),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4, HeadersAreTrimmedLowerCasedAndRepeatsJoined) {
  SigV4Request request = SuiteRequest("GET", "/");
  request.headers.emplace_back("My-Header1", "  a   b   c  ");
  request.headers.emplace_back("my-header2", "x");
  request.headers.emplace_back("MY-HEADER2", "y");
  SigV4Result result;
  ASSERT_TRUE(SignV4(request, SuiteCredentials(), "20150830T123600Z", result));
  EXPECT_NE(result.canonicalRequest.find("\nmy-header1:a b c\nmy-header2:x,y\nx-amz-date:"),
            std::string::npos)
      << result.canonicalRequest;
  EXPECT_NE(result.canonicalRequest.find("\nhost;my-header1;my-header2;x-amz-date\n"),
            std::string::npos);
}

// Raw key bytes and their encoding; "\xe9" is a letter under Latin-1.
const std::pair<const char*, const char*> kKeyEncodings[] = {
    {"/b/V_1/CHUNK_5", "/b/V_1/CHUNK_5"},
    {"a b", "a%20b"},
    {"x+y&z=%", "x%2By%26z%3D%25"},
    {"\xc3\xa9-~._", "%C3%A9-~._"},
    {"\x01\xff", "%01%FF"},
    {"caf\xe9\xc9\xb5\xaa", "caf%E9%C9%B5%AA"},
};

TEST(SigV4, UriEncodingOfKeys) {
  for (const auto& [raw, encoded] : kKeyEncodings) EXPECT_EQ(UriEncode(raw, true), encoded) << raw;
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
}

// The process locale is Latin-1, in which <cctype> counts "\xe9" (e acute),
// "\xb5" (micro sign) and "\xaa" (ordinal a) as letters. The
// locale is built with localedef into a temporary folder (LOCPATH), so the
// test needs only the locale sources of Debian's "locales" package.
class Latin1Locale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new tztest::TempDir();
    std::string output;
    s_built = s3test::Run("localedef -i en_US -f ISO-8859-1 " + (*s_dir / "en_US.ISO-8859-1") +
                              " 2>&1",
                          &output) == 0;
    if (!s_built) s_output = output;
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_built) << "localedef failed (is Debian's \"locales\" installed?): " << s_output;
    setenv("LOCPATH", s_dir->path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "en_US.ISO-8859-1"), nullptr);
    // Without this the test would pass under any locale. The bytes are
    // volatile: GCC folds <cctype> calls on constants as if in the C locale.
    volatile int eAcute = 0xe9, micro = 0xb5, upperEAcute = 0xc9;
    ASSERT_TRUE(std::isalnum(eAcute) && std::isalnum(micro) && std::tolower(upperEAcute) == 0xe9);
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }
  static tztest::TempDir* s_dir;
  static bool s_built;
  static std::string s_output;
};

tztest::TempDir* Latin1Locale::s_dir = nullptr;
bool Latin1Locale::s_built = false;
std::string Latin1Locale::s_output;

TEST_F(Latin1Locale, SignerAndBucketCheckUseAsciiClasses) {
  for (const auto& [raw, encoded] : kKeyEncodings) EXPECT_EQ(UriEncode(raw, true), encoded) << raw;

  SigV4Request request = SuiteRequest("GET", "/caf\xe9");
  request.headers.emplace_back("X-\xc9T\xc9", "v");
  SigV4Result result;
  ASSERT_TRUE(SignV4(request, SuiteCredentials(), "20150830T123600Z", result));
  EXPECT_EQ(result.canonicalRequest.rfind("GET\n/caf%E9\n", 0), 0u) << result.canonicalRequest;
  EXPECT_NE(result.canonicalRequest.find("\nx-\xc9t\xc9:v\n"), std::string::npos);

  tzhost::MountPathEntry entry;
  entry.endpoint = "HTTP://127.0.0.1:4568";
  S3Location location;
  std::string error;
  for (const char* bucket : {"caf\xe9", "x\xb5", "\xaa"}) {
    entry.path = std::string(bucket) + "/lib";
    EXPECT_FALSE(ParseS3Location(entry, location, error)) << bucket;
  }
  entry.path = "bkt-1.a_b/lib";
  EXPECT_TRUE(ParseS3Location(entry, location, error)) << error;
}

TEST(SigV4, AmzDateIsUtc) {
  EXPECT_EQ(AmzDate(1440938160), "20150830T123600Z");
  EXPECT_EQ(AmzDate(0), "19700101T000000Z");
}

}  // namespace
}  // namespace tzs3
