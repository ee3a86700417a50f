// Schedule runs as their delivery jobs settle them.
//
// This build keeps no schedule runs yet: no delivery job names one, so settling a delivery
// and recovering the deliveries that ended while the service was down change nothing. The
// schedule store grows here.
#pragma once
