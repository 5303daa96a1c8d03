// The wording of endpoint-control failure reports: one exported constant per text, so that every
// module that tells a user or an administrator about a failed condition uses the same words.
//
// Per category: the detailed header for an allow and a deny condition (EPCLogFormat<X>_Allow/_Deny)
// and the simple one-sentence form (EPCLog<X>_Allow_Simple/_Deny_Simple). The detail formats are
// printf-style templates whose "%s" the readable-string builders fill.
#pragma once

extern const char* const EPCBegin;
extern const char* const EPCEnd;
extern const char* const EPCJoint;

extern const char* const EPCLogFormatAV_Allow;
extern const char* const EPCLogFormatAV_Deny;
extern const char* const EPCLogAV_Allow_Simple;
extern const char* const EPCLogAV_Deny_Simple;
extern const char* const EPCLogFormatAS_Allow;
extern const char* const EPCLogFormatAS_Deny;
extern const char* const EPCLogAS_Allow_Simple;
extern const char* const EPCLogAS_Deny_Simple;
extern const char* const EPCLogFormatPFW_Allow;
extern const char* const EPCLogFormatPFW_Deny;
extern const char* const EPCLogPFW_Allow_Simple;
extern const char* const EPCLogPFW_Deny_Simple;
extern const char* const EPCLogFormatAPP_Allow;
extern const char* const EPCLogFormatAPP_Deny;
extern const char* const EPCLogAPP_Allow_Simple;
extern const char* const EPCLogAPP_Deny_Simple;
extern const char* const EPCLogFormatCERT_Allow;
extern const char* const EPCLogFormatCERT_Deny;
extern const char* const EPCLogCERT_Allow_Simple;
extern const char* const EPCLogCERT_Deny_Simple;
extern const char* const EPCLogFormatDIR_Allow;
extern const char* const EPCLogFormatDIR_Deny;
extern const char* const EPCLogDIR_Allow_Simple;
extern const char* const EPCLogDIR_Deny_Simple;
extern const char* const EPCLogFormatEID_Allow;
extern const char* const EPCLogFormatEID_Deny;
extern const char* const EPCLogEID_Allow_Simple;
extern const char* const EPCLogEID_Deny_Simple;
extern const char* const EPCLogFormatFILE_Allow;
extern const char* const EPCLogFormatFILE_Deny;
extern const char* const EPCLogFILE_Allow_Simple;
extern const char* const EPCLogFILE_Deny_Simple;
extern const char* const EPCLogFormatDOM_Allow;
extern const char* const EPCLogFormatDOM_Deny;
extern const char* const EPCLogDOM_Allow_Simple;
extern const char* const EPCLogDOM_Deny_Simple;
extern const char* const EPCLogFormatREG_Allow;
extern const char* const EPCLogFormatREG_Deny;
extern const char* const EPCLogREG_Allow_Simple;
extern const char* const EPCLogREG_Deny_Simple;
// The builders use the Linux pair; the other two pairs are kept for a common wording.
extern const char* const EPCLogFormatOSVER_Allow_Linux;
extern const char* const EPCLogFormatOSVER_Deny_Linux;
extern const char* const EPCLogFormatOSVER_Allow_Win;
extern const char* const EPCLogFormatOSVER_Deny_Win;
extern const char* const EPCLogFormatOSVER_Allow_Mac;
extern const char* const EPCLogFormatOSVER_Deny_Mac;
extern const char* const EPCLogOSVER_Allow_Simple;
extern const char* const EPCLogOSVER_Deny_Simple;

extern const char* const EPCLogFormatAVAS_Version;
extern const char* const EPCLogFormatAVAS_Update;
extern const char* const EPCLogFormatAVAS_LastScan;
extern const char* const EPCLogFormatAVAS_RTP;
extern const char* const EPCLogFormatPFW_Version;
extern const char* const EPCLogFormatCERT_SystemOrUser;
extern const char* const EPCLogFormatCERT_System;
extern const char* const EPCLogFormatCERT_Issuer;
extern const char* const EPCLogFormatFILE_Size;
extern const char* const EPCLogFormatFILE_Date;
extern const char* const EPCLogFormatFILE_MD5;
extern const char* const EPCLogFormatFILE_Catalog;
extern const char* const EPCLogFormatREG_Key;
extern const char* const EPCLogFormatREG_Value;
extern const char* const EPCLogFormatREG_Data;
extern const char* const EPCLogFormatOSVER_Version;
extern const char* const EPCLogFormatOSVER_SP;
