// The library's process-wide JNI state and the GUI's connection inputs, exported (C) under the names
// they have always had.
//
// Who writes and who reads:
// - cached_jvm: JNI_OnLoad, before any other call; read by every callback.
// - CorvantisControlInstance, Class_Corvantis: registerCVControlClass; the callbacks read the
//   control object on the connection's thread. Both are only accessed through the functions below,
//   which read and write them atomically.
// - The inputs (username ... trustcert): written by their setters and read by launchCV, each holding
//   the core's turn (core/base/core_turn.h). launchCV hands the connection copies, so a setter
//   called while a connection runs changes the next launch.
#pragma once

#include <jni.h>

#include <cstddef>

extern "C" {
extern JavaVM* cached_jvm;
extern jobject CorvantisControlInstance;  // a global reference, or null
extern jweak Class_Corvantis;             // a weak global reference, or null

extern char* username;
extern char* domain;
extern char* encryptedPwd;  // the password in the process's protected form (protectSecret)
extern size_t encryptedPwdLen;
extern char* destinationIp;  // host without the port; an IPv6 address keeps its brackets
extern int destinationPort;
extern char* sessionId;  // used by one launch only
extern int trustcert;    // kept for the GUI; nothing else reads it
}

[[nodiscard]] JavaVM* cachedJvm();
void setCachedJvm(JavaVM* vm);
// The registered control object (a global reference), or null.
[[nodiscard]] jobject controlObject();
// Stores new references and hands back the ones they replace (for the caller to delete).
jobject exchangeControlObject(jobject global);
jweak exchangeControlClass(jweak weak);
