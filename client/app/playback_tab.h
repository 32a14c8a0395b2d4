// The playback tab of the program: the page's factory and the job-thread
// executors of local searches and local players.
#pragma once

namespace talvoro {

class MainWindow;

// Before the background jobs start.
void InstallPlaybackTab(MainWindow& window);

}  // namespace talvoro
