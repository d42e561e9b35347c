// Keyboard command loop and run control.
#pragma once

extern int idle_mode;     // 1: started without a program, the command loop exists
extern int prog_running;  // 1 while a program runs

[[noreturn]] void idle_main();
