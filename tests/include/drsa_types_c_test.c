/* The device access library's records and exports must compile as C. */
#include <omnivane.h>

int drsa_types_c_login_size(void) { return (int)sizeof(DeviceLoginInfo); }

/* The talk records and the voice coder's header too. */
#include <hi_voice.h>

int drsa_types_c_talk_request_size(void) { return (int)sizeof(VoiceTalkRequest); }
int drsa_types_c_voice_state_size(void) { return (int)sizeof(HiVoiceState); }
