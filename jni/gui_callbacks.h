// The callbacks into the GUI: the questions a connection asks the user and the two notices (a launch
// has ended; the appliance refused the user). Each question is a method of the registered control
// object, looked up on first use and kept for the life of the process.
//
// A callback is made on the thread that needs the answer, attached to the JVM first when it is not.
// The core's turn is passed on while the GUI decides, so the GUI's other threads (and the GUI's own
// handler, calling back into the library) are not held up by a dialog.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "core/base/secret_buffer.h"

inline constexpr size_t kGuiPromptSize = 1024;  // prompts and texts shown are cut to fit
inline constexpr size_t kGuiAnswerMax = 254;    // the callers' answer buffers hold 255 bytes
inline constexpr size_t kRemediationUrlSize = 256;
inline constexpr size_t kAuthMessageSize = 255;

// Shown for a device registration whose appliance sent no statement.
extern const char* const kDeviceStatementText;

extern std::atomic<jmethodID> getpass_method_id;
extern std::atomic<jmethodID> rsa_syspin_method_id;
extern std::atomic<jmethodID> rsa_newpin_method_id;
extern std::atomic<jmethodID> rsa_nexttoken_method_id;
extern std::atomic<jmethodID> cert_verify_confirm_id;
extern std::atomic<jmethodID> launch_remediation_url_id;
extern std::atomic<jmethodID> getpdadisclaimerresult_method_id;
extern std::atomic<jmethodID> show_message_box_method_id;
extern std::atomic<jmethodID> disconnected_notify_method_id;

enum class GuiPrompt { Password, RsaSystemPin, RsaNewPin, RsaNextToken };

// A text prompt: 1 with `answer` holding the GUI's answer (at most kGuiAnswerMax bytes; the Java
// array it came in is wiped), 0 with `answer` empty when the GUI gave none or could not be asked.
int askGuiForText(GuiPrompt prompt, const char* text, SecretBuffer& answer);

// The same for the callers' 255-byte answer buffers, terminated.
int jni_sslvpn_get_password(const char* prompt, char* answer);
int jni_sslvpn_getrsa_syspin(const char* prompt, char* answer);
int jni_sslvpn_getrsa_newpin(const char* prompt, char* answer);
int jni_sslvpn_getrsa_next_token(const char* prompt, char* answer);

// The trust decision for a certificate (the CertInfo record as bytes) in `choice`: 0 or less do not
// trust, 1 this time, 2 always. 1 when the GUI answered, 0 when it could not be asked.
int jni_sslvpn_getcertverify_confirm(const char* text, int* choice, const void* certificate, int certificateLength);
// 1 when the GUI was told, else 0.
int jni_sslvpn_launch_remediation_url(const char* url);
int jni_show_message_box(const char* text);
// The GUI's answer to the device-registration terms (1 agrees); 0 when it could not be asked.
int jni_sslvpn_get_pda_disclaimer_result(const char* text);

// launchCV is about to return `result`: clears the client addresses and tells the GUI, with whether
// a reconnect should follow (no disconnect requested and automatic reconnection on).
void notifyExit(int result);

// Records a refusal for the GUI to poll (isAuthFailed, getAuthMessage); no call into Java. A null
// format empties the message.
void jni_sslvpn_notify_authentication_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The recorded message; its reset with the flag at the start of a launch.
[[nodiscard]] std::string authFailureMessage();
void clearAuthFailure();
