// Proves that every third-party library is linked into the build and works on this
// target: one real call into each.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <png.h>
#include <srtp2/srtp.h>
#include <usrsctp.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

TEST(Dependencies, OpenSslDigestAndDtlsContext) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success, and SHA-256 always yields 32 bytes; only the first and last
  // byte of the known digest of "abc" are compared.
  ASSERT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(md[0], 0xba);
  EXPECT_EQ(md[31], 0xad);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  ASSERT_NE(ctx, nullptr);
  // Unlike most OpenSSL calls, SSL_CTX_set_tlsext_use_srtp returns 0 on success, so 0 means the
  // profile was accepted.
  EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80"), 0);
  SSL_CTX_free(ctx);
}

TEST(Dependencies, Srtp) {
  EXPECT_EQ(srtp_init(), srtp_err_status_ok);
  EXPECT_EQ(srtp_shutdown(), srtp_err_status_ok);
}

TEST(Dependencies, Usrsctp) {
  // Without threads, usrsctp runs no timer thread of its own, so the loop below drives timers by
  // hand. The lambda is the AF_CONN output callback and discards every packet.
  usrsctp_init_nothreads(0, [](void*, void*, size_t, uint8_t, uint8_t) { return 0; }, nullptr);
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  ASSERT_NE(s, nullptr);
  usrsctp_close(s);
  // usrsctp_finish keeps failing while the closed socket is still being torn down; handling timers
  // in 10 ms steps, for at most 100 rounds, lets that finish.
  for (int i = 0; i < 100 && usrsctp_finish() != 0; ++i) usrsctp_handle_timers(10);
}

TEST(Dependencies, Vp8KeyFrame) {
  vpx_codec_enc_cfg_t cfg;
  ASSERT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
  cfg.g_w = 64;
  cfg.g_h = 48;
  vpx_codec_ctx_t codec;
  ASSERT_EQ(vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0), VPX_CODEC_OK);
  vpx_image_t img;
  ASSERT_NE(vpx_img_alloc(&img, VPX_IMG_FMT_I420, 64, 48, 1), nullptr);
  // A 64×48 I420 image is 3072 luma bytes plus two 768-byte chroma planes, 4608 = 64*48*3/2 in
  // all. Alignment 1 keeps the planes contiguous, so one memset fills them all.
  std::memset(img.img_data, 128, 64 * 48 * 3 / 2);
  ASSERT_EQ(vpx_codec_encode(&codec, &img, 0, 1, VPX_EFLAG_FORCE_KF, VPX_DL_REALTIME), VPX_CODEC_OK);
  vpx_codec_iter_t iter = nullptr;
  bool key = false;
  // The whole packet list is drained, since the key frame need not be the only packet.
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec, &iter)) {
    if (pkt->kind == VPX_CODEC_CX_FRAME_PKT && (pkt->data.frame.flags & VPX_FRAME_IS_KEY)) key = true;
  }
  EXPECT_TRUE(key);
  vpx_img_free(&img);
  vpx_codec_destroy(&codec);
}

TEST(Dependencies, PngEncode) {
  std::vector<unsigned char> pixels(4 * 4 * 4, 200);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 4;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer the call only stores the needed size; the second call writes into a buffer
  // of that size.
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<unsigned char> out(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  EXPECT_EQ(std::memcmp(out.data(), "\x89PNG", 4), 0);
}

TEST(Dependencies, Gzip) {
  z_stream zs{};
  // Window bits 15 + 16 make deflate write a gzip header and trailer instead of a zlib wrapper.
  ASSERT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  unsigned char in[] = "pc-gegevens pc-gegevens pc-gegevens";
  unsigned char out[128];
  zs.next_in = in;
  // sizeof in counts the string's terminating zero as well.
  zs.avail_in = sizeof in;
  zs.next_out = out;
  zs.avail_out = sizeof out;
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // These are the two gzip magic bytes.
  EXPECT_EQ(out[0], 0x1f);
  EXPECT_EQ(out[1], 0x8b);
  deflateEnd(&zs);
}

}  // namespace
