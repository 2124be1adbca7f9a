// The texts by which the stand-in's match rules know each goal stage's requests: every request
// of a stage's model call holds its prompt, and each prompt holds its own marker.
#pragma once

namespace test_support {

inline const char* const kObrantis = "==ZEL==SELECT_FILE_INSTRUCTIONS==PAR==";
inline const char* const kTembrosk = "==ZEL==TEMBROSK_INSTRUCTIONS==PAR==";
inline const char* const kClarifyEpic = "==ZEL==CLARIFY_EPIC_INSTRUCTIONS==PAR==";
inline const char* const kIlvestra = "==ZEL==ILVESTRA==PAR==";
inline const char* const kDusperin = "# Previous Task Details";
inline const char* const kDolvrim = "==ZEL==DOLVRIM_INSTRUCTIONS==PAR==";
inline const char* const kNistrel = "==ZEL==NISTREL==PAR==";
inline const char* const kPendrall = "==ZEL==PENDRALL_INSTRUCTIONS==PAR==";
inline const char* const kFarlusk = "==ZEL==DECOMPOSE_EPIC_TO_GOALS==PAR==";

}  // namespace test_support
