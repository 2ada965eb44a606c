// One TLS client session over a memory BIO pair: see tls_pipe.h.
#include "net/tls_pipe.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/tls_context.h"
#include "net/tls_session_cache.h"

namespace qvn::net {

namespace {

// One ex-data index for the whole process, taken on the first call; InfoCallback finds its pipe
// through it.
int PipeExIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The buffer size of each side of the BIO pair: FeedNetwork takes at most this many bytes before
// the session reads them, and at most this many encrypted bytes wait for TakeNetworkOutput.
constexpr int kBioPairSide = 4096;

}  // namespace

// A constructor that throws runs no destructor, so the catch frees whatever was made before the
// failure.
TTlsPipe::TTlsPipe(SSL_CTX* context) {
  try {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr) RaiseLastOpenSslError("Error on creating the Ssl object");
    if (BIO_new_bio_pair(&ibio_, kBioPairSide, &nbio_, kBioPairSide) != 1 ||
        (sslbio_ = BIO_new(BIO_f_ssl())) == nullptr)
      RaiseLastOpenSslError("Creating BIOs failed");
    // All compatibility workarounds. Session tickets are welcome: they are how a server that keeps no
    // session cache of its own lets a TLS 1.2 session be resumed.
    SSL_set_options(ssl_, SSL_OP_ALL);
    // OpenSSL demands that a repeated write pass the same buffer address; this lifts that, so
    // WritePlain may repeat a write from a different buffer holding the same bytes.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_set_ex_data(ssl_, PipeExIndex(), this) != 1) RaiseLastOpenSslError("SSL_set_ex_data failed");
    // No session is offered until ResumeFrom binds one from the cache.
    SSL_set_session(ssl_, nullptr);
    SSL_set_connect_state(ssl_);
    // SSL_set_bio with one BIO for both directions takes a single reference. The extra one lets
    // Free release "ibio" the same way whether or not the SSL object still holds it.
    BIO_up_ref(ibio_);  // "ibio" is kept by the pipe too and freed in Free
    SSL_set_bio(ssl_, ibio_, ibio_);
    SSL_set_info_callback(ssl_, InfoCallback);
    // Setup may leave entries on the error queue. Advance reports the last queued error as its
    // failure reason, so stale ones must not stay behind.
    ERR_clear_error();
    // With BIO_NOCLOSE, freeing "sslbio" leaves the SSL object alive, which is why Free calls
    // SSL_free itself.
    BIO_set_ssl(sslbio_, ssl_, BIO_NOCLOSE);
  } catch (...) {
    Free();
    throw;
  }
}

TTlsPipe::~TTlsPipe() { Free(); }

// Frees in this order: the filter first, then the SSL object with its reference on "ibio", then
// the pipe's own references. Every pointer is nulled, so a second call does nothing.
void TTlsPipe::Free() {
  if (sslbio_ != nullptr) BIO_free_all(sslbio_);  // also drops its reference on "ibio"
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ibio_ != nullptr) BIO_free(ibio_);
  if (nbio_ != nullptr) BIO_free(nbio_);
  sslbio_ = nullptr;
  ssl_ = nullptr;
  ibio_ = nullptr;
  nbio_ = nullptr;
}

void TTlsPipe::SetPeerName(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms tried; the parsed bytes are
  // not used.
  unsigned char address[16];
  const bool isAddress =
      inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  bool ok;
  if (isAddress) {
    // An IP address is matched against the certificate's IP entries and is not sent as SNI.
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    // "*.example.com" matches one whole label; "f*.example.com" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1;
  }
  if (!ok) RaiseLastOpenSslError("Cannot set the peer name " + name);
}

void TTlsPipe::ResumeFrom(TTlsSessionCache& cache, const std::string& key) {
  sessions_ = &cache;
  sessionKey_ = key;
  cache.Bind(ssl_, &sessionKey_);
}

bool TTlsPipe::Resumed() const { return SSL_session_reused(ssl_) == 1; }

std::string TTlsPipe::VerifyFailure() const {
  // After DeferVerification the mode reads VERIFY_NONE, but OpenSSL still verifies the chain and
  // records the result, so the flag keeps this check active.
  if (!verificationDeferred_ && !(SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER)) return "";
  long result = SSL_get_verify_result(ssl_);
  return result == X509_V_OK ? "" : X509_verify_cert_error_string(result);
}

void TTlsPipe::DeferVerification() {
  // Only a context that verifies the peer is switched off; otherwise VerifyFailure stays empty.
  verificationDeferred_ = (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0;
  if (verificationDeferred_) SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
}

// SSL_get1_peer_certificate adds a reference, hence the caller frees it.
X509* TTlsPipe::PeerCertificate() const { return SSL_get1_peer_certificate(ssl_); }

void TTlsPipe::StartHandshake() {
  // No server bytes are there yet, so WANT_READ or WANT_WRITE is the normal answer: the
  // ClientHello waits in "nbio".
  int r = SSL_do_handshake(ssl_);
  if (r <= 0) {
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) RaiseLastOpenSslError("InitSSLConnection:");
  }
}

// HANDSHAKE_START fires for every handshake, the first included, so a count above one means
// renegotiation. HANDSHAKE_DONE marks completion only while the first handshake is still
// InProgress, so later handshakes leave finishNoted_ alone.
void TTlsPipe::InfoCallback(const SSL* ssl, int where, int) {
  auto* self = static_cast<TTlsPipe*>(SSL_get_ex_data(ssl, PipeExIndex()));
  if (self == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    ++self->handshakeCount_;
    if (self->handshakeCount_ > 1 && SSL_version(ssl) < TLS1_3_VERSION && !self->secureRenegotiation_ &&
        !(SSL_get_options(ssl) & SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION) && self->OnRenegotiationRefused)
      self->OnRenegotiationRefused();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) && self->handshake_ == Handshake::InProgress) self->finishNoted_ = true;
}

// ---- the network side ----

std::size_t TTlsPipe::NetworkOutputPending() const { return BIO_ctrl_pending(nbio_); }

// The room left on the network side of the pair; a larger FeedNetwork is cut short.
std::size_t TTlsPipe::NetworkRoom() const { return BIO_ctrl_get_write_guarantee(nbio_); }

int TTlsPipe::FeedNetwork(const void* data, int n) {
  int taken = BIO_write(nbio_, data, n);
  BIO_flush(nbio_);
  // A full pair, or any failed write, counts as nothing taken.
  return taken > 0 ? taken : 0;
}

int TTlsPipe::TakeNetworkOutput(void* buffer, int size) {
  int n = BIO_read(nbio_, buffer, size);
  return n > 0 ? n : 0;
}

// ---- the session ----

bool TTlsPipe::Advance() {
  ERR_clear_error();
  int r = 1;
  // Once the handshake is done, a one-byte peek makes OpenSSL process waiting records: tickets,
  // close_notify, renegotiation. It leaves any plaintext in place for ReadPlain.
  if (!SSL_is_init_finished(ssl_)) r = SSL_do_handshake(ssl_);
  if (r > 0 && SSL_is_init_finished(ssl_)) {
    char c;
    r = SSL_peek(ssl_, &c, 1);
  }
  if (r > 0) return true;
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
  // close_notify only moves Done to PeerClosed; arriving during the handshake, it leaves the state
  // unchanged.
  if (e == SSL_ERROR_ZERO_RETURN) {
    if (handshake_ == Handshake::Done) handshake_ = Handshake::PeerClosed;
    return true;
  }
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  failureReason_ = reason != nullptr ? reason : "";
  ERR_clear_error();
  return false;
}

bool TTlsPipe::Established() const {
  return handshake_ == Handshake::Done || handshake_ == Handshake::PeerClosed || handshake_ == Handshake::ShutDown;
}

bool TTlsPipe::TakeHandshakeCompletion() {
  // Clearing finishNoted_ makes this answer true once per session.
  if (!HandshakeFinishPending()) return false;
  finishNoted_ = false;
  handshake_ = Handshake::Done;
  secureRenegotiation_ = SSL_get_secure_renegotiation_support(ssl_) != 0;
  // A TLS 1.3 ticket was used up and new ones come as the peer sends them; a resumed session of an
  // older protocol brings no new one, so it is kept again for the next connection.
  if (sessions_ != nullptr && Resumed() && SSL_version(ssl_) < TLS1_3_VERSION)
    sessions_->Keep(sessionKey_, SSL_get1_session(ssl_));
  return true;
}

std::string TTlsPipe::Version() const { return SSL_get_version(ssl_); }

std::string TTlsPipe::CipherName() const {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

int TTlsPipe::CipherBits(int& totalBits) const {
  totalBits = 0;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  return cipher != nullptr ? SSL_CIPHER_get_bits(cipher, &totalBits) : 0;
}

// ---- plaintext ----

bool TTlsPipe::PlaintextWaiting() {
  // Before the owner takes the completion there is no plaintext to offer, even if OpenSSL has
  // decrypted some.
  if (!Established()) return false;
  if (SSL_pending(ssl_) > 0) return true;
  // Whole records may still wait in "ibio": let the engine open the next one.
  if (BIO_ctrl_pending(ibio_) == 0) return false;
  char c;
  ERR_clear_error();
  // The peek is only a probe; its errors are dropped so they cannot become a later failure reason.
  if (SSL_peek(ssl_, &c, 1) <= 0) ERR_clear_error();
  return SSL_pending(ssl_) > 0;
}

TTlsPipe::Result TTlsPipe::ReadPlain(void* buffer, int size) {
  ERR_clear_error();
  int r = BIO_read(sslbio_, buffer, size);
  if (r > 0) return {Status::Ok, r};
  // 0 (the peer's close_notify) or a retry: nothing to read now.
  Status status = r == 0 || BIO_should_retry(sslbio_) ? Status::NeedInput : Status::Failed;
  ERR_clear_error();
  return {status, 0};
}

TTlsPipe::Result TTlsPipe::WritePlain(const void* data, int n) {
  // While a write is to be repeated, the stored length is used and `n` is ignored. The caller must
  // offer at least that many bytes again.
  int len = pendingWriteLen_ >= 0 ? pendingWriteLen_ : n;
  ERR_clear_error();
  int written = BIO_write(sslbio_, data, len);
  if (written > 0) {
    BIO_flush(sslbio_);
    pendingWriteLen_ = -1;
    return {Status::Ok, written};
  }
  if (BIO_should_retry(sslbio_)) {
    ERR_clear_error();
    pendingWriteLen_ = len;  // OpenSSL wants the same write repeated
    // BIO_should_write means the pair's network side is full. Otherwise the session is waiting for
    // peer bytes, for example during a renegotiation.
    return {BIO_should_write(sslbio_) ? Status::OutputFull : Status::NeedInput, 0};
  }
  ERR_clear_error();
  return {Status::Failed, 0};
}

// ---- shutdown ----

void TTlsPipe::SendCloseNotify() {
  // The state moves even when our close_notify was already produced, so a second call still
  // reports CloseNotifySent.
  shutdown_ = TTlsShutdown::CloseNotifySent;
  if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // the peer's close_notify is not awaited
    ERR_clear_error();
  }
}

void TTlsPipe::FinishShutdown() {
  shutdown_ = TTlsShutdown::Complete;
  handshake_ = Handshake::ShutDown;
}

}  // namespace qvn::net
