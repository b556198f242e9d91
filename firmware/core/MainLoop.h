// The firmware's entry and its main loop: the start-up set-up (core/main_wdg),
// the version banner, then one pass after the other for ever.
#pragma once

// One pass of the main loop, ending with the core asleep until the next interrupt.
void MainLoopPass(void);
