#include "playback_tab.h"

#include "background_jobs.h"
#include "main_window.h"
#include "playback_executors.h"
#include "playback_page.h"
#include "record_executors.h"

namespace talvoro {

void InstallPlaybackTab(MainWindow& window)
{
    // Local searches and local files run on the job thread.
    RegisterRecordJobExecutors(BackgroundJobs());
    RegisterPlaybackJobExecutors(BackgroundJobs());
    window.SetPanelFactory(panel::kPlayback, MakePlaybackPageFactory());
}

}  // namespace talvoro
