#include "zelk_storage/object_store/checksum.hpp"
#include "zelk_storage/object_store/crypto.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zelk_storage::object_store::checksum {
namespace {

TEST(Checksum, KnownValuesAndTheirHeaderForm) {
  struct Case {
    const char* algorithm;
    std::string data;
    const char* base64;
  };
  const Case cases[] = {
      {"crc32c", "123456789", "4waSgw=="},  // 0xE3069283
      {"crc32c", "", "AAAAAA=="},
      {"crc32c", std::string(32, '\0'), "ipE2qg=="},  // 0x8A9136AA
      {"crc32", "123456789", "y/Q5Jg=="},  // 0xCBF43926
      {"md5", "", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"sha256", "abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
      {"sha1", "abc", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(of(c.algorithm, c.data), c.base64) << c.algorithm << " of " << c.data.size() << " bytes";
  }
  EXPECT_EQ(of("crc64nvme", "x"), std::nullopt);
}

TEST(Checksum, CrcContinuesAcrossPieces) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{17}, data.size()}) {
    const std::string_view a = std::string_view(data).substr(0, cut), b = std::string_view(data).substr(cut);
    EXPECT_EQ(crc32c(b, crc32c(a)), crc32c(data)) << cut;
    EXPECT_EQ(crc32(b, crc32(a)), crc32(data)) << cut;
  }
}

TEST(Checksum, OnePassCrcAndHashAgreeWithEachAloneAcrossBlockEdges) {
  EXPECT_EQ(crc32c_and_sha256("").sha256_hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::size_t block = 64 * 1024;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 3 * block + 5}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto sums = crc32c_and_sha256(data);
    EXPECT_EQ(sums.crc32c, crc32c(data)) << size;
    EXPECT_EQ(sums.sha256_hex, crypto::hex(crypto::sha256(data))) << size;
  }
}

}  // namespace
}  // namespace zelk_storage::object_store::checksum
