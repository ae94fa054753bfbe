// updateprep: resource ids.
#pragma once

// Dialogs
#define IDD_PLEASE_WAIT 103

// Strings
#define IDS_APP_TITLE 103
#define IDS_CLASS_NAME 109

// Icons
#define IDI_UPDATEPREP 107
