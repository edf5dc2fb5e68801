// Loads the page script as the browser does, but with no document: it defines its functions and
// starts nothing. The names below are what the unit tests use of it.
import fs from 'node:fs';
import vm from 'node:vm';

vm.runInThisContext(fs.readFileSync(new URL('../../ui/static/app.js', import.meta.url), 'utf8'), { filename: 'app.js' });
export const page = vm.runInThisContext(`({
  CONTROLS, control, linkOf, partnerOf, setBody, newStore, heldValues, snapOf, editBlock, actionBlock, connectionWords,
  runningJob, targetValue, snapshotValues, valuesRecord, stepsOf, previewOf, partnerChanges, awayChanges,
  parsePresetFile, undoRefusal, meterPos, meterStep, meterTargets, peakText, SAFES, LOST_EVENT, PLEASE_WAIT,
  GAIN, LEVEL, rangePos, rangeValue, keyValue, typedValue, mismatchWords, lateWords, padOnGoingToMic, changeText,
  newPageLog, takeEvents, endGesture, withAdvice, phantomOnOf, failedHolds,
})`);
export const LABELS = { 'input.1': 'Input 1', 'input.2': 'Input 2', 'output.1': 'Output 1', 'output.2': 'Output 2' };
