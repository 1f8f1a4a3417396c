// Resource numbers of velocarta.exe, shared by velocarta.rc and the code.
#pragma once

#define IDI_VELOCARTA 1
#define IDR_BANNER 101
#define IDR_LOGO 102
