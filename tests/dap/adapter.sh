# The test client starts its adapter as one program with one argument: this script,
# run by /bin/sh, becomes `vorn debug --dap` with the binary the test names in $VORN.
exec "$VORN" debug --dap
