module example.com/plinthcove

go 1.19
