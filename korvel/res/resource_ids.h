// Resource ids of the program, shared by the resource script and the code.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_KORVEL_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_UPGRADE 1001
#define IDC_STATUS 1002
#define IDC_PROGRESS 1003
#define IDC_UPDATE 1004
