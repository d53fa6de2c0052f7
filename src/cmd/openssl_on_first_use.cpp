// OpenSSL loaded on the first call of one of its functions rather than at start-up:
// libssl and libcrypto are the largest libraries vorn uses, and relocating them cost most
// of the start-up of a short script. Each function vorn calls is a small stub of this
// file that jumps through its own slot; the first call fills the slot from the shared
// libssl.so.3 (which brings libcrypto.so.3). It is the one shared copy the libraries
// loaded on first use (libcurl, libpq...) bind to as well.
//
// A function missing here is linked from the shared library as usual (vorn is linked
// with --as-needed), which loads OpenSSL at start-up again: add every OpenSSL function a
// component starts to call to the list.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#define VORN_OPENSSL_FUNCTIONS(X) \
  X(ASN1_INTEGER_to_BN) \
  X(ASN1_STRING_get0_data) \
  X(ASN1_STRING_length) \
  X(ASN1_STRING_to_UTF8) \
  X(ASN1_TIME_to_tm) \
  X(BASIC_CONSTRAINTS_free) \
  X(BN_bn2dec) \
  X(BN_free) \
  X(CRYPTO_free) \
  X(CRYPTO_memcmp) \
  X(ERR_clear_error) \
  X(ERR_error_string_n) \
  X(ERR_get_error) \
  X(ERR_peek_error) \
  X(EVP_Digest) \
  X(EVP_DigestFinal_ex) \
  X(EVP_DigestInit_ex) \
  X(EVP_DigestSign) \
  X(EVP_DigestSignInit) \
  X(EVP_DigestUpdate) \
  X(EVP_DigestVerify) \
  X(EVP_DigestVerifyInit) \
  X(EVP_EncodeBlock) \
  X(EVP_MD_CTX_free) \
  X(EVP_MD_CTX_new) \
  X(EVP_PKEY_free) \
  X(EVP_PKEY_get_raw_private_key) \
  X(EVP_PKEY_get_raw_public_key) \
  X(EVP_PKEY_new_raw_private_key) \
  X(EVP_PKEY_new_raw_public_key) \
  X(EVP_md5) \
  X(EVP_sha1) \
  X(EVP_sha256) \
  X(EVP_sha512) \
  X(GENERAL_NAMES_free) \
  X(HMAC) \
  X(OPENSSL_cleanse) \
  X(OPENSSL_sk_num) \
  X(OPENSSL_sk_pop_free) \
  X(OPENSSL_sk_value) \
  X(PEM_X509_INFO_read) \
  X(PKCS5_PBKDF2_HMAC) \
  X(RAND_bytes) \
  X(SHA1) \
  X(SSL_CIPHER_get_name) \
  X(SSL_CIPHER_standard_name) \
  X(SSL_CTX_ctrl) \
  X(SSL_CTX_free) \
  X(SSL_CTX_load_verify_locations) \
  X(SSL_CTX_new) \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_verify) \
  X(SSL_connect) \
  X(SSL_ctrl) \
  X(SSL_free) \
  X(SSL_get0_param) \
  X(SSL_get_current_cipher) \
  X(SSL_get_error) \
  X(SSL_get_peer_cert_chain) \
  X(SSL_get_verify_result) \
  X(SSL_new) \
  X(SSL_read) \
  X(SSL_read_ex) \
  X(SSL_set_fd) \
  X(SSL_version) \
  X(SSL_write) \
  X(SSL_write_ex) \
  X(TLS_client_method) \
  X(X509_INFO_free) \
  X(X509_NAME_ENTRY_get_data) \
  X(X509_NAME_get_entry) \
  X(X509_NAME_get_index_by_NID) \
  X(X509_VERIFY_PARAM_set1_host) \
  X(X509_VERIFY_PARAM_set1_ip_asc) \
  X(X509_cmp_current_time) \
  X(X509_get0_notAfter) \
  X(X509_get0_notBefore) \
  X(X509_get0_serialNumber) \
  X(X509_get_default_cert_file) \
  X(X509_get_ext_d2i) \
  X(X509_get_issuer_name) \
  X(X509_get_subject_name) \
  X(X509_get_version) \
  X(X509_verify_cert_error_string)

// The stub of `name`: its slot (filled on the first call) is followed by the name.
#define VORN_OPENSSL_STUB(name)                  \
  ".pushsection .data\n"                         \
  ".p2align 3\n"                                 \
  "vorn_openssl_slot_" #name ":\n"               \
  ".quad 0\n"                                    \
  ".asciz \"" #name "\"\n"                       \
  ".popsection\n"                                \
  ".globl " #name "\n"                           \
  ".hidden " #name "\n"                          \
  ".type " #name ", @function\n" #name ":\n"     \
  "  movq vorn_openssl_slot_" #name "(%rip), %r11\n" \
  "  testq %r11, %r11\n"                         \
  "  jz 1f\n"                                    \
  "  jmp *%r11\n"                                \
  "1:\n"                                         \
  "  leaq vorn_openssl_slot_" #name "(%rip), %r11\n" \
  "  jmp vorn_openssl_bind\n"                    \
  ".size " #name ", . - " #name "\n"

namespace {

void* OpenLibrary() {
  void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "vorn: cannot load libssl.so.3: %s\n", why != nullptr ? why : "unknown error");
    _exit(127);
  }
  return lib;
}

}  // namespace

// Fills the slot of a stub (its name stored right after it) and returns the function.
extern "C" __attribute__((visibility("hidden"), used)) void* VornOpenSslBind(void** slot) {
  static void* lib = OpenLibrary();
  const char* name = reinterpret_cast<const char*>(slot + 1);
  void* fn = dlsym(lib, name);
  if (fn == nullptr) {
    std::fprintf(stderr, "vorn: cannot load libssl.so.3: no function %s\n", name);
    _exit(127);
  }
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  return fn;
}

// The first call of a stub: keeps the arguments (integer and vector registers, and %rax,
// the vector-register count of a variadic call) across the binding, then jumps on.
asm(".text\n"
    ".p2align 4\n"
    ".hidden vorn_openssl_bind\n"
    ".type vorn_openssl_bind, @function\n"
    "vorn_openssl_bind:\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  subq $192, %rsp\n"
    "  movq %rdi, 0(%rsp)\n"
    "  movq %rsi, 8(%rsp)\n"
    "  movq %rdx, 16(%rsp)\n"
    "  movq %rcx, 24(%rsp)\n"
    "  movq %r8, 32(%rsp)\n"
    "  movq %r9, 40(%rsp)\n"
    "  movq %rax, 48(%rsp)\n"
    "  movdqa %xmm0, 64(%rsp)\n"
    "  movdqa %xmm1, 80(%rsp)\n"
    "  movdqa %xmm2, 96(%rsp)\n"
    "  movdqa %xmm3, 112(%rsp)\n"
    "  movdqa %xmm4, 128(%rsp)\n"
    "  movdqa %xmm5, 144(%rsp)\n"
    "  movdqa %xmm6, 160(%rsp)\n"
    "  movdqa %xmm7, 176(%rsp)\n"
    "  movq %r11, %rdi\n"
    "  call VornOpenSslBind\n"
    "  movq %rax, %r11\n"
    "  movq 0(%rsp), %rdi\n"
    "  movq 8(%rsp), %rsi\n"
    "  movq 16(%rsp), %rdx\n"
    "  movq 24(%rsp), %rcx\n"
    "  movq 32(%rsp), %r8\n"
    "  movq 40(%rsp), %r9\n"
    "  movq 48(%rsp), %rax\n"
    "  movdqa 64(%rsp), %xmm0\n"
    "  movdqa 80(%rsp), %xmm1\n"
    "  movdqa 96(%rsp), %xmm2\n"
    "  movdqa 112(%rsp), %xmm3\n"
    "  movdqa 128(%rsp), %xmm4\n"
    "  movdqa 144(%rsp), %xmm5\n"
    "  movdqa 160(%rsp), %xmm6\n"
    "  movdqa 176(%rsp), %xmm7\n"
    "  leave\n"
    "  jmp *%r11\n"
    ".size vorn_openssl_bind, . - vorn_openssl_bind\n"
    ".p2align 4\n"
    VORN_OPENSSL_FUNCTIONS(VORN_OPENSSL_STUB));
