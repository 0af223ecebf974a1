// Command plinthcove prints the release identity it was built with.
package main

import (
	"fmt"

	"example.com/plinthcove/internal/buildinfo"
)

func main() {
	fmt.Printf("plinthcove %s commit=%s dirty=%s\n", buildinfo.Version(), buildinfo.Commit(), buildinfo.Dirty())
}
