// The Windows side of the credential store: generic credentials of the Credential Manager,
// kept for this user on this machine, one per account.
#include <windows.h>
#include <wincred.h>

#include <system_error>

#include "cloud/credential_store.h"

namespace kelvo {
namespace {

// Converts in two calls: the first has no buffer and returns the length, the second fills the
// string. Empty text returns early because the conversion rejects a zero length.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    // With this flag malformed UTF-8 makes the call return 0 instead of substituting characters.
    // The length is passed explicitly, so no terminator is counted: "login" gives 5.
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw CredentialStoreError("Credential storage: the account name is not UTF-8");
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                          static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// The credential's name in the manager, which the user sees there.
std::wstring target_of(const std::string& account) {
    return L"KelvoSync: " + widen(account);
}

// Takes the error code as an argument because building the message may itself change the thread's
// last error. It never returns, so lookup() cannot go on with a null pointer.
[[noreturn]] void fail(const char* what, DWORD error) {
    throw CredentialStoreError(std::string("Credential storage unavailable (") + what + "): " +
                               std::system_category().message(static_cast<int>(error)));
}

// Holds no state: each operation derives the target name from the account, so all three reach the
// same credential. A missing credential is a normal outcome for lookup and remove; other failures
// raise CredentialStoreError.
class CredentialManagerStore : public CredentialStore {
  public:
    void store(const std::string& account, const std::string& secret) override {
        std::wstring target = target_of(account);
        std::wstring user = widen(account);
        std::string blob = secret;  // the call takes a non-const buffer
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = target.data();
        credential.UserName = user.data();
        // The size is in bytes and includes no terminator, so lookup() must rebuild the secret
        // from the stored size.
        credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        // Writing replaces an existing credential of the same target and type.
        const BOOL ok = ::CredWriteW(&credential, 0);
        // Read directly after the write, before another call can overwrite it. The local copy of
        // the secret is then wiped on success and failure alike.
        const DWORD error = ::GetLastError();
        ::SecureZeroMemory(blob.data(), blob.size());
        if (!ok) fail("store", error);
    }

    std::optional<std::string> lookup(const std::string& account) override {
        PCREDENTIALW found = nullptr;
        if (!::CredReadW(target_of(account).c_str(), CRED_TYPE_GENERIC, 0, &found)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NOT_FOUND) return std::nullopt;
            fail("lookup", error);
        }
        // Copied out first, since CredFree releases the buffer that the blob points into.
        std::string secret(reinterpret_cast<const char*>(found->CredentialBlob),
                           found->CredentialBlobSize);
        ::CredFree(found);
        return secret;
    }

    void remove(const std::string& account) override {
        if (::CredDeleteW(target_of(account).c_str(), CRED_TYPE_GENERIC, 0)) return;
        const DWORD error = ::GetLastError();
        // Removing an absent credential counts as done, so remove() can be repeated.
        if (error != ERROR_NOT_FOUND) fail("remove", error);
    }
};

}  // namespace

std::shared_ptr<CredentialStore> platform_credential_store() {
    return std::make_shared<CredentialManagerStore>();
}

}  // namespace kelvo
